# tarvo_embedded_ui(<var> <source top>): assembles the page from ui/src with
# ui/build (node) into <binary dir>/ui/index.html, turns it and the logo into
# a C++ file of byte arrays, and sets <var> to that file.
find_program(TARVO_NODE node REQUIRED)
function(tarvo_embedded_ui var top)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/ui/index.html)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_ui_data.cpp)
  file(GLOB ui_sources CONFIGURE_DEPENDS ${top}/ui/src/*)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${TARVO_NODE} ${top}/ui/build --out ${page}
    DEPENDS ${top}/ui/build ${ui_sources}
    COMMENT "Assembling the page from ui/src"
    VERBATIM)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DPAGE=${page} -DLOGO=${top}/ui/logo.png -DOUT=${out} -P ${top}/src/host/embed_ui.cmake
    DEPENDS ${page} ${top}/ui/logo.png ${top}/src/host/embed_ui.cmake
    COMMENT "Embedding the page and ui/logo.png"
    VERBATIM)
  set(${var} ${out} PARENT_SCOPE)
  set(${var}_PAGE ${page} PARENT_SCOPE)
endfunction()
