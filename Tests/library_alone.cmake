# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# The library built alone, twice, without mcs or GTest within reach, for /usr
# (Tests/install/library-alone.sh), with the suite's compiler and build type; then that
# build installed and used as a Debian package's would be (Tests/install/check.sh).
set(QVK_ALONE_DIR ${CMAKE_CURRENT_BINARY_DIR}/library-alone)
set(QVK_ALONE_OPTIONS)
if(QVK_WERROR)
  set(QVK_ALONE_OPTIONS -DQVK_WERROR=ON)
endif()
add_test(NAME LibraryAlone.ReproducibleWithoutMcsOrGTest
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/library-alone.sh ${PROJECT_SOURCE_DIR} ${QVK_ALONE_DIR}
          ${PROJECT_VERSION} ${CMAKE_COMMAND} ${CMAKE_CXX_COMPILER} "${CMAKE_BUILD_TYPE}" "${CMAKE_LIBRARY_ARCHITECTURE}"
          ${QVK_ALONE_OPTIONS})
# In the normal suite only (label, see gc.cmake): the sanitizer and Boehm suites would build
# the very same library again, uninstrumented; the test command's library-alone step builds
# the other compilers and build types, and checks their exports.
set_tests_properties(LibraryAlone.ReproducibleWithoutMcsOrGTest PROPERTIES FIXTURES_SETUP qvk_library_alone
  LABELS normal-only)

add_test(NAME Install.UnderUsrInTheMultiarchLibdir
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/check.sh
          ${QVK_ALONE_DIR}/a ${CMAKE_CURRENT_SOURCE_DIR}/install ${PROJECT_VERSION}
          ${CMAKE_COMMAND} ${CMAKE_C_COMPILER} ${PKG_CONFIG_EXECUTABLE} "${QVK_CONSUMER_WARNINGS}")
set_tests_properties(Install.UnderUsrInTheMultiarchLibdir PROPERTIES
  FIXTURES_REQUIRED qvk_library_alone ENVIRONMENT "${QVK_TEST_ENV}" LABELS normal-only)
