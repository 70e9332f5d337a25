# Copies the built page folder PAGE to OUT and loads SCRIPT after the page's
# own script, for a test build of the program:
#   cmake -DPAGE=… -DOUT=… -DSCRIPT=… -P make-page.cmake
file(REMOVE_RECURSE "${OUT}")
file(COPY "${PAGE}/" DESTINATION "${OUT}")
file(COPY "${SCRIPT}" DESTINATION "${OUT}")
get_filename_component(script_name "${SCRIPT}" NAME)
file(READ "${OUT}/index.html" page)
string(REPLACE "</head>" "<script type=\"module\" src=\"/${script_name}\"></script></head>" page "${page}")
file(WRITE "${OUT}/index.html" "${page}")
