# GoogleTest for the Windows cross build, compiled from Debian's sources (package
# googletest, in /usr/src/googletest) with the cross compiler. Gives the same targets
# as the Linux build's find_package(GTest): GTest::gtest, GTest::gtest_main,
# GTest::gmock, GTest::gmock_main, and includes the GoogleTest module.
#
#   include(${CMAKE_SOURCE_DIR}/cmake/WindowsGTest.cmake)
#   add_executable(foo_test foo_test.cpp)
#   target_link_libraries(foo_test PRIVATE GTest::gtest_main)
#   gtest_discover_tests(foo_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
#
# PRE_TEST lists the tests when ctest runs (under Wine, through the emulator) rather
# than while building, so a build needs no Wine; the longer timeout leaves room for
# the first Wine call, which may have to create the prefix.
include_guard(GLOBAL)

set(WINDOWS_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "Debian's GoogleTest sources")
if(NOT TARGET GTest::gtest)
  if(NOT EXISTS "${WINDOWS_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest sources not found in ${WINDOWS_GTEST_SOURCE_DIR} (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory("${WINDOWS_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()
include(GoogleTest)
