# Dependencies of the Windows build: header-only parts of Debian's packages, each reached
# through a folder of our own that holds only them (never /usr/include itself, which holds
# glibc's headers), and GoogleTest compiled from Debian's sources with the cross compiler.

set(VELLOQUIN_HOST_INCLUDE /usr/include CACHE PATH "Debian's header folder the trees come from")
set(cross_include ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${cross_include})
foreach(tree boost nlohmann CLI spdlog fmt xbyak)
  if(NOT EXISTS ${VELLOQUIN_HOST_INCLUDE}/${tree})
    message(FATAL_ERROR "${VELLOQUIN_HOST_INCLUDE}/${tree} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK ${VELLOQUIN_HOST_INCLUDE}/${tree} ${cross_include}/${tree} SYMBOLIC)
endforeach()

add_library(velloquin_cross_headers INTERFACE)
target_include_directories(velloquin_cross_headers SYSTEM INTERFACE ${cross_include})
# Windows 10 and later; Asio wants the version stated.
target_compile_definitions(velloquin_cross_headers INTERFACE
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

add_library(Boost::headers ALIAS velloquin_cross_headers)
add_library(nlohmann_json::nlohmann_json ALIAS velloquin_cross_headers)
add_library(CLI11::CLI11 ALIAS velloquin_cross_headers)

# fmt and spdlog in header-only mode (Debian's spdlog is set up for an external fmt).
add_library(velloquin_fmt_headers INTERFACE)
target_link_libraries(velloquin_fmt_headers INTERFACE velloquin_cross_headers)
target_compile_definitions(velloquin_fmt_headers INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS velloquin_fmt_headers)
add_library(spdlog::spdlog ALIAS velloquin_fmt_headers)

# Boost.URL is the one compiled Boost library we use; Debian ships only its Linux build, so its
# sources are compiled here, once, with the cross compiler.
set(boost_url_source ${CMAKE_BINARY_DIR}/boost_url.cpp)
file(CONFIGURE OUTPUT ${boost_url_source} CONTENT "#include <boost/url/src.hpp>\n")
add_library(velloquin_boost_url STATIC ${boost_url_source})
target_link_libraries(velloquin_boost_url PUBLIC velloquin_cross_headers)
add_library(Boost::url ALIAS velloquin_boost_url)

set(VELLOQUIN_XBYAK_INCLUDE ${cross_include} CACHE PATH "" FORCE)

# GoogleTest from /usr/src/googletest (Debian's googletest package), built for Windows.
if(VELLOQUIN_BUILD_TESTS)
  set(gtest_src /usr/src/googletest)
  if(NOT EXISTS ${gtest_src}/googletest/src/gtest-all.cc)
    message(FATAL_ERROR "GoogleTest sources missing at ${gtest_src}: run scripts/setup")
  endif()
  add_library(velloquin_gtest STATIC
    ${gtest_src}/googletest/src/gtest-all.cc ${gtest_src}/googlemock/src/gmock-all.cc)
  target_include_directories(velloquin_gtest SYSTEM PUBLIC
    ${gtest_src}/googletest/include ${gtest_src}/googlemock/include)
  target_include_directories(velloquin_gtest PRIVATE
    ${gtest_src}/googletest ${gtest_src}/googlemock)
  target_link_libraries(velloquin_gtest PUBLIC Threads::Threads)
  add_library(velloquin_gtest_main STATIC ${gtest_src}/googlemock/src/gmock_main.cc)
  target_link_libraries(velloquin_gtest_main PUBLIC velloquin_gtest)
  add_library(GTest::gtest ALIAS velloquin_gtest)
  add_library(GTest::gmock ALIAS velloquin_gtest)
  add_library(GTest::gtest_main ALIAS velloquin_gtest_main)
  add_library(GTest::gmock_main ALIAS velloquin_gtest_main)
endif()
