# Makes the UI's one ES module from emscripten's glue: the snippet imports first, then
# the glue without its default export, then our start function as the default export.
file(READ ${GLUE} glue)
string(FIND "${glue}" "export default vnk_ui_factory;" at)
if(at EQUAL -1)
    message(FATAL_ERROR "${GLUE}: emscripten's default export not found")
endif()
string(REPLACE "export default vnk_ui_factory;" "" glue "${glue}")
file(READ ${HEAD} head)
file(READ ${TAIL} tail)
file(WRITE ${OUT} "${head}${glue}${tail}")
