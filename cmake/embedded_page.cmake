# qv_embedded_page(TARGET FUNCTION UI_FOLDER FONT...): a static library whose
# one function, qv::shell::FUNCTION(), answers the page packed from the
# folder and the fonts. The source is written again whenever a file changes.
function(qv_embedded_page target function ui_folder)
  set(fonts ${ARGN})
  file(GLOB_RECURSE ui_files CONFIGURE_DEPENDS "${ui_folder}/*")
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${function}.cpp")
  add_custom_command(
    OUTPUT "${source}"
    COMMAND pack_assets "${source}" "${function}" "${ui_folder}" ${fonts}
    DEPENDS pack_assets ${ui_files} ${fonts}
    COMMENT "Packing the page from ${ui_folder}"
    VERBATIM)
  add_library(${target} STATIC "${source}")
  target_link_libraries(${target} PUBLIC qv_page_assets)
endfunction()
