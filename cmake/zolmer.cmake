# Helpers that give every component the same shape: one static library per component under src/,
# its tests beside it in one test executable.

# -Wno-restrict: g++ 12 reports false overlaps inside std::string at -O2 and above (GCC bugs
# 105329, 105651), which would fail every optimised build.
set(ZOLMER_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-restrict)
if(ZOLMER_FUZZ)
  # Fuzz builds use clang, whose warnings differ; the g++ builds keep the tree warning-free.
  set(ZOLMER_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 optimising a coroutine frame reports Asio's matching frame operator new/delete as
  # mismatched (a false positive fixed in g++ 13).
  list(APPEND ZOLMER_WARNINGS -Wno-mismatched-new-delete)
endif()

# zolmer_library(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# defines the static library zolmer_<name>.
function(zolmer_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(zolmer_${name} STATIC ${ARG_SOURCES})
  target_include_directories(zolmer_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(zolmer_${name} PRIVATE ${ZOLMER_WARNINGS})
  target_link_libraries(zolmer_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# zolmer_test(<name> SOURCES <files...> DEPS <targets...> [LABELS <labels...>])
# defines the test executable <name> and registers each of its GoogleTest cases with CTest.
function(zolmer_test name)
  if(NOT ZOLMER_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZOLMER_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # RESOURCE_LOCK names something the cases hold while they run (a fixed port), so that ctest
  # runs no two of them at once.
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# zolmer_fuzzer(<name> SOURCES <files...> DEPS <targets...> CORPUS <dir>) defines the libFuzzer
# target <name> in fuzz builds only (ZOLMER_FUZZ); ./dev fuzz runs it, reading the seed inputs in
# <dir> and keeping what it finds under the build directory.
function(zolmer_fuzzer name)
  if(NOT ZOLMER_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZOLMER_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzzers)
  file(WRITE ${PROJECT_BINARY_DIR}/fuzzers/${name}.corpus ${ARG_CORPUS})
  add_dependencies(fuzzers ${name})
endfunction()
