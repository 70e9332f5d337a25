# The files the page build (apps/desktop/web) reads: a change to any of them
# makes the built page in <web>/dist stale. Shared by the configure step and
# the build-time script (cmake/build-page.cmake), so both judge alike.
function(vlmx_page_sources out web)
    if(CMAKE_SCRIPT_MODE_FILE)
        set(configure_depends "")
    else()
        set(configure_depends CONFIGURE_DEPENDS)
    endif()
    file(GLOB_RECURSE sources ${configure_depends} "${web}/src/*" "${web}/tools/acknowledgements/*")
    # Written by the build itself, from what the program ships.
    list(FILTER sources EXCLUDE REGEX "/src/about/acknowledgements\\.json$")
    foreach(name IN ITEMS index.html package.json package-lock.json tsconfig.json vite.config.ts)
        list(APPEND sources "${web}/${name}")
    endforeach()
    # The page shows the project's version, which the top CMakeLists.txt gives.
    cmake_path(SET project_file NORMALIZE "${web}/../../../CMakeLists.txt")
    list(APPEND sources "${project_file}")
    set(${out} ${sources} PARENT_SCOPE)
endfunction()
