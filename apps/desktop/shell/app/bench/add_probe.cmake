# Copies the page folder PAGE to OUT and loads the first-paint probe from its
# index.html, leaving out the page's own self-test: cmake -DPAGE=… -DOUT=… -DPROBE=… -P add_probe.cmake
file(REMOVE_RECURSE "${OUT}")
file(COPY "${PAGE}/" DESTINATION "${OUT}")
file(COPY "${PROBE}" DESTINATION "${OUT}")
# The page's own self-test would report too; without its file it never runs.
file(GLOB selftest_parts "${OUT}/assets/runSelfTest-*.js" "${OUT}/assets/selftest-*.js")
if(selftest_parts)
    file(REMOVE ${selftest_parts})
endif()
file(READ "${OUT}/index.html" page)
string(REPLACE "</head>" "<script type=\"module\" src=\"/first_paint_probe.js\"></script></head>" page "${page}")
file(WRITE "${OUT}/index.html" "${page}")
