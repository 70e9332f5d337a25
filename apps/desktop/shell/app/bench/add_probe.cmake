# Copies the page folder PAGE to OUT and loads the first-paint probe from its
# index.html: cmake -DPAGE=… -DOUT=… -DPROBE=… -P add_probe.cmake
file(REMOVE_RECURSE "${OUT}")
file(COPY "${PAGE}/" DESTINATION "${OUT}")
file(COPY "${PROBE}" DESTINATION "${OUT}")
file(READ "${OUT}/index.html" page)
string(REPLACE "</head>" "<script type=\"module\" src=\"/first_paint_probe.js\"></script></head>" page "${page}")
file(WRITE "${OUT}/index.html" "${page}")
