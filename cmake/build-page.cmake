# Brings the built page in WEB/dist up to date:
#   cmake -DWEB=… -DNPM=… [-DVERSION=…] -P build-page.cmake
# Installs the page's packages (npm ci) when they are missing or older than
# the lock file, and builds the page (npm run build) when dist/index.html is
# missing or older than one of its sources. A page that is already current,
# as ./scripts/test-web leaves it, is kept as it is.
# VERSION, the project's version, reaches the page build as VLMX_APP_VERSION.
include("${CMAKE_CURRENT_LIST_DIR}/VlmxPage.cmake")

if(VERSION)
    set(ENV{VLMX_APP_VERSION} "${VERSION}")
endif()

function(run_npm)
    execute_process(COMMAND "${NPM}" ${ARGN} WORKING_DIRECTORY "${WEB}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "the page build failed: npm ${ARGN} in ${WEB} ended with ${status}")
    endif()
endfunction()

set(installed "${WEB}/node_modules/.package-lock.json")
if("${WEB}/package-lock.json" IS_NEWER_THAN "${installed}")
    run_npm(ci --no-audit --no-fund --loglevel=error)
endif()

set(index "${WEB}/dist/index.html")
set(stale FALSE)
if(NOT EXISTS "${index}" OR "${installed}" IS_NEWER_THAN "${index}")
    set(stale TRUE)
else()
    vlmx_page_sources(sources "${WEB}")
    foreach(source IN LISTS sources)
        if("${source}" IS_NEWER_THAN "${index}")
            set(stale TRUE)
            break()
        endif()
    endforeach()
endif()
if(stale)
    run_npm(run --silent build)
endif()
