# The throw-away PostgreSQL server of a test run: one per ctest run as a CTest fixture, and the
# helpers tests use to get a database on it. Included by the components whose tests need it.
include_guard(GLOBAL)
if(NOT ZOLMER_TESTS)
  # A tree without tests declares no PostgreSQL tests.
  function(zolmer_pg_test name)
  endfunction()
  return()
endif()
set(_pgtest_dir ${CMAKE_CURRENT_LIST_DIR})

add_library(zolmer_pgserver STATIC ${_pgtest_dir}/pg_server.cc)
target_include_directories(zolmer_pgserver PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(zolmer_pgserver PRIVATE ${ZOLMER_WARNINGS})
target_link_libraries(zolmer_pgserver PUBLIC zolmer_account_pg zolmer_base)

add_executable(pg_fixture ${_pgtest_dir}/pg_fixture_main.cc)
target_compile_options(pg_fixture PRIVATE ${ZOLMER_WARNINGS})
target_link_libraries(pg_fixture PRIVATE zolmer_pgserver)

add_library(zolmer_pgtest STATIC ${_pgtest_dir}/pg_test_db.cc)
target_compile_options(zolmer_pgtest PRIVATE ${ZOLMER_WARNINGS})
target_compile_definitions(zolmer_pgtest PRIVATE ZOLMER_PG_FIXTURE="$<TARGET_FILE:pg_fixture>")
target_link_libraries(zolmer_pgtest PUBLIC zolmer_pgserver PRIVATE GTest::gtest)
add_dependencies(zolmer_pgtest pg_fixture)

set(ZOLMER_PG_STATE ${PROJECT_BINARY_DIR}/pgtest/server.state CACHE INTERNAL "")
add_test(NAME pg_server_start COMMAND pg_fixture start ${ZOLMER_PG_STATE})
set_tests_properties(pg_server_start PROPERTIES FIXTURES_SETUP zolmer_pg TIMEOUT 240)
add_test(NAME pg_server_stop COMMAND pg_fixture stop ${ZOLMER_PG_STATE})
set_tests_properties(pg_server_stop PROPERTIES FIXTURES_CLEANUP zolmer_pg TIMEOUT 300)

# zolmer_pg_test(<name> SOURCES <files...> DEPS <targets...> [LABELS <labels...>] [TIMEOUT <s>])
# is zolmer_test for tests that use the test run's PostgreSQL server.
function(zolmer_pg_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZOLMER_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zolmer_pgtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT} FIXTURES_REQUIRED zolmer_pg
            ENVIRONMENT "ZOLMER_TEST_PG_STATE=${ZOLMER_PG_STATE}")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
