# Helpers shared by every folder: warnings, libraries and their unit tests.

add_library(velloquin_warnings INTERFACE)
target_compile_options(velloquin_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wimplicit-fallthrough)

# velloquin_library(<name> SOURCES ... [DEPS ...]): the folder's library, rooted at src/.
function(velloquin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE velloquin_warnings)
endfunction()

# velloquin_tests(<name> SOURCES ... [DEPS ...] [LABEL unit|integration] [TIMEOUT s]
#                 [PROPERTIES name value ...]):
# one GoogleTest binary, each test registered with CTest under its label and timeout (and any
# further test properties).
function(velloquin_tests name)
  if(NOT VELLOQUIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main
                                        velloquin_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} ${ARG_PROPERTIES}
    DISCOVERY_TIMEOUT 60)
endfunction()

# velloquin_check_imports(<target>): on Windows, a test that the program imports only DLLs
# every Windows has (it is copied alone onto machines).
function(velloquin_check_imports target)
  if(NOT WIN32 OR NOT VELLOQUIN_BUILD_TESTS)
    return()
  endif()
  add_test(NAME ${target}.imports
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DIMAGE=$<TARGET_FILE:${target}>
            -P ${PROJECT_SOURCE_DIR}/cmake/check-imports.cmake)
  set_tests_properties(${target}.imports PROPERTIES LABELS unit TIMEOUT 60)
endfunction()
