# Embeds the web interface's browser build (desktop/dist) into pelnik-server.
#
# A small generator program, built first, lists desktop/dist at every build
# and writes webui_embedded.cpp, which pulls each file's bytes in with the
# assembler's .incbin. Without a build (no desktop/dist/index.html) only the
# placeholder page is embedded. The generator rewrites its output only when
# something changed, and ninja's restat then skips recompiling and relinking.
#
# Sets PELNIK_WEBUI_SOURCES for the pelnik_core library.

set(PELNIK_WEBUI_DIST "${PROJECT_SOURCE_DIR}/desktop/dist" CACHE PATH
    "Folder of the web interface's browser build to embed into pelnik-server")

add_executable(pelnik_webui_embed_gen ${CMAKE_CURRENT_LIST_DIR}/embed_gen.cpp)

set(_pelnik_webui_out ${CMAKE_CURRENT_BINARY_DIR}/webui_embedded.cpp)
# Never created, so the generator runs on every build and sees new or
# changed files in the dist folder.
set(_pelnik_webui_check ${CMAKE_CURRENT_BINARY_DIR}/webui_embed_check)
set_source_files_properties(${_pelnik_webui_check} PROPERTIES SYMBOLIC TRUE)

add_custom_command(
  OUTPUT ${_pelnik_webui_check}
  BYPRODUCTS ${_pelnik_webui_out}
  COMMAND pelnik_webui_embed_gen ${PELNIK_WEBUI_DIST} ${CMAKE_CURRENT_LIST_DIR}/placeholder.html ${_pelnik_webui_out}
  DEPENDS pelnik_webui_embed_gen ${CMAKE_CURRENT_LIST_DIR}/placeholder.html
  COMMENT "Embedding the web interface"
  VERBATIM)
# Both go into the library's sources: the symbolic one hooks the generator
# into every build of it.
set(PELNIK_WEBUI_SOURCES ${_pelnik_webui_out} ${_pelnik_webui_check})
set_source_files_properties(${_pelnik_webui_out} PROPERTIES GENERATED TRUE)
