# zolmer_embed(<name> NAMESPACE <ns> BASE <dir> FILES <files...>)
# defines the static library zolmer_<name> holding the bytes of <files> (paths under <dir>) and one
# function, which the consuming component declares in its own header:
#   namespace <ns> { std::span<const zolmer::base::EmbeddedFile> EmbeddedFiles(); }
# Entries are named by their path relative to <dir> with "/" separators and sorted by name. The
# bytes are regenerated whenever a listed file changes.
set(ZOLMER_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_gen.cmake)

function(zolmer_embed name)
  cmake_parse_arguments(ARG "" "NAMESPACE;BASE" "FILES" ${ARGN})
  if(NOT ARG_NAMESPACE OR NOT ARG_BASE OR NOT ARG_FILES)
    message(FATAL_ERROR "zolmer_embed(${name}): NAMESPACE, BASE and FILES are required")
  endif()
  get_filename_component(base "${ARG_BASE}" ABSOLUTE)
  set(abs_files "")
  foreach(f IN LISTS ARG_FILES)
    get_filename_component(abs "${f}" ABSOLUTE BASE_DIR "${base}")
    list(APPEND abs_files "${abs}")
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}_embedded.cc)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_embedded.files)
  string(REPLACE ";" "\n" list_text "${abs_files}")
  file(GENERATE OUTPUT ${list_file} CONTENT "${list_text}\n")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DLIST=${list_file} -DBASE=${base}
            -DNAMESPACE=${ARG_NAMESPACE} -P ${ZOLMER_EMBED_SCRIPT}
    DEPENDS ${abs_files} ${list_file} ${ZOLMER_EMBED_SCRIPT}
    COMMENT "Embedding ${name}"
    VERBATIM)
  add_library(zolmer_${name} STATIC ${out})
  target_link_libraries(zolmer_${name} PUBLIC zolmer_base)
endfunction()
