# Helpers that give every library, test binary and benchmark the same shape.

set(VLMX_WARNINGS -Wall -Wextra -Wpedantic)
if(VLMX_WERROR)
    list(APPEND VLMX_WARNINGS -Werror)
endif()

# GCC 12 sees uninitialised members inside the standard library's own
# std::regex and std::function once the sanitizers' checks are inlined; the
# warning is off in those builds only (the Release build keeps it).
if((VLMX_SANITIZE OR VLMX_TSAN) AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND VLMX_WARNINGS -Wno-maybe-uninitialized)
endif()

if(VLMX_SANITIZE)
    add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
if(VLMX_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

# vlmx_add_library(<target> [DEPS ...] [PRIVATE_DEPS ...] [SOURCES ...])
# A static library from src/*.cpp (or the given sources) with include/ public.
function(vlmx_add_library name)
    cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;SOURCES" ${ARGN})
    if(NOT A_SOURCES)
        file(GLOB A_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
    endif()
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_compile_options(${name} PRIVATE ${VLMX_WARNINGS})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# vlmx_add_tests(<binary> LABEL unit|integration|slow SOURCES ... [DEPS ...] [ALLOC_COUNTER]
#                [PROPERTIES <name> <value> ...])
# A GoogleTest binary whose cases are registered with CTest under LABEL.
# "unit" tests also run under the sanitizers; the others only in Release.
# PROPERTIES are further CTest properties of every case (e.g. RUN_SERIAL TRUE).
# ON_PIPEWIRE registers every case a second time, named "<case>.OnPipeWire",
# with its private test servers on PipeWire (VLMX_TEST_SOUND_SERVER=pipewire),
# where PipeWire is installed. REALTIME is a --gtest_filter pattern of the
# cases that measure real-time behaviour itself: they run alone (RUN_SERIAL)
# under the label "<LABEL>-realtime" (one label: the discovery cannot pass a
# list), which `ctest -L <LABEL>` and `ctest -L realtime` both select; they
# print the load they saw.
function(vlmx_add_tests name)
    cmake_parse_arguments(A "ALLOC_COUNTER;ON_PIPEWIRE" "LABEL;TIMEOUT;REALTIME" "SOURCES;DEPS;PROPERTIES" ${ARGN})
    if(NOT VLMX_BUILD_TESTS)
        return()
    endif()
    if(NOT A_LABEL)
        set(A_LABEL unit)
    endif()
    if(NOT A_LABEL STREQUAL "unit" AND NOT VLMX_BUILD_INTEGRATION_TESTS)
        return()
    endif()
    if(NOT A_TIMEOUT)
        set(A_TIMEOUT 600)
    endif()
    add_executable(${name} ${A_SOURCES})
    target_compile_options(${name} PRIVATE ${VLMX_WARNINGS})
    target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
    # The sanitizer runs build only what their unit tests need.
    if(A_LABEL STREQUAL "unit")
        if(NOT TARGET unit_tests)
            add_custom_target(unit_tests)
        endif()
        add_dependencies(unit_tests ${name})
    endif()
    if(A_ALLOC_COUNTER)
        target_link_libraries(${name} PRIVATE vlmx_alloc_counter)
    endif()
    target_compile_definitions(${name} PRIVATE
        VLMX_MODELS_DIR="${VLMX_MODELS_DIR}"
        VLMX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        VLMX_BINARY_DIR="${CMAKE_BINARY_DIR}")
    set(servers "")
    if(A_ON_PIPEWIRE)
        find_program(VLMX_PIPEWIRE_PULSE pipewire-pulse)
        if(VLMX_PIPEWIRE_PULSE)
            list(APPEND servers pipewire)
        endif()
    endif()
    foreach(server IN ITEMS default ${servers})
        set(on_server)
        if(server STREQUAL "pipewire")
            set(on_server TEST_SUFFIX .OnPipeWire)
            set(server_env ENVIRONMENT VLMX_TEST_SOUND_SERVER=pipewire)
        else()
            set(server_env)
        endif()
        if(A_REALTIME)
            gtest_discover_tests(${name}
                DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES NO_PRETTY_TYPES ${on_server} TEST_FILTER "-${A_REALTIME}"
                PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ${server_env} ${A_PROPERTIES})
            gtest_discover_tests(${name}
                DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES NO_PRETTY_TYPES ${on_server} TEST_FILTER "${A_REALTIME}"
                PROPERTIES LABELS ${A_LABEL}-realtime TIMEOUT ${A_TIMEOUT} ${server_env} ${A_PROPERTIES}
                RUN_SERIAL TRUE)
        else()
            gtest_discover_tests(${name}
                DISCOVERY_TIMEOUT 120 NO_PRETTY_VALUES NO_PRETTY_TYPES ${on_server}
                PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ${server_env} ${A_PROPERTIES})
        endif()
    endforeach()
endfunction()

# vlmx_add_bench(<binary> SOURCES ... [DEPS ...])
# Its main thread treats denormals as 0, as the processing thread does.
function(vlmx_add_bench name)
    cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${A_SOURCES} "${CMAKE_SOURCE_DIR}/bench/common/src/flush_denormals.cpp")
    target_compile_options(${name} PRIVATE ${VLMX_WARNINGS})
    target_link_libraries(${name} PRIVATE ${A_DEPS} vlmx_common benchmark::benchmark benchmark::benchmark_main)
    target_compile_definitions(${name} PRIVATE
        VLMX_MODELS_DIR="${VLMX_MODELS_DIR}"
        VLMX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()

# vlmx_component(<target> [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...]
#                [INTEGRATION_PROPERTIES <name> <value> ...] [INTEGRATION_ON_PIPEWIRE])
# The usual library folder: src/**/*.cpp (an interface-only library while src/
# is empty), include/ public, tests/*.cpp as the unit-test binary
# <target>_tests and tests/integration/*.cpp as <target>_integration_tests,
# whose cases get the INTEGRATION_PROPERTIES (e.g. RUN_SERIAL TRUE for tests
# that judge real-time behaviour and must not share the machine with others);
# INTEGRATION_ON_PIPEWIRE runs them on both sound servers and
# INTEGRATION_REALTIME marks the ones that measure it (see vlmx_add_tests).
function(vlmx_component name)
    cmake_parse_arguments(A "INTEGRATION_ON_PIPEWIRE" "INTEGRATION_REALTIME"
        "DEPS;PRIVATE_DEPS;TEST_DEPS;INTEGRATION_PROPERTIES" ${ARGN})
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
    if(srcs)
        vlmx_add_library(${name} SOURCES ${srcs} DEPS ${A_DEPS} PRIVATE_DEPS ${A_PRIVATE_DEPS})
    else()
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
        target_link_libraries(${name} INTERFACE ${A_DEPS})
    endif()
    file(GLOB unit_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
    if(unit_tests)
        vlmx_add_tests(${name}_tests LABEL unit ALLOC_COUNTER
            SOURCES ${unit_tests} DEPS ${name} ${A_TEST_DEPS})
    endif()
    file(GLOB integration_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/integration/*.cpp")
    if(integration_tests)
        set(on_pipewire)
        if(A_INTEGRATION_ON_PIPEWIRE)
            set(on_pipewire ON_PIPEWIRE)
        endif()
        set(realtime)
        if(A_INTEGRATION_REALTIME)
            set(realtime REALTIME "${A_INTEGRATION_REALTIME}")
        endif()
        vlmx_add_tests(${name}_integration_tests LABEL integration ALLOC_COUNTER ${on_pipewire} ${realtime}
            SOURCES ${integration_tests} DEPS ${name} ${A_TEST_DEPS} PROPERTIES ${A_INTEGRATION_PROPERTIES})
    endif()
endfunction()
