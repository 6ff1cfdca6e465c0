# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# Installs the build under a temporary DESTDIR and builds small consumers against that
# copy through pkg-config and through find_package, then the README's first split and
# docs/INTEGRATING.md's integration routes on the files of examples/ from the installed kit
# (Tests/install/check.sh).
set(QVK_CONSUMER_FLAGS "")
if(QVK_SANITIZE)
  # An instrumented library loads only into an instrumented program.
  set(QVK_CONSUMER_FLAGS "-fsanitize=${QVK_SANITIZE}")
endif()
add_test(NAME Install.ConsumersBuildAndLoadTheInstalledCopy
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/check.sh
          ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/install ${PROJECT_VERSION}
          ${CMAKE_COMMAND} ${CMAKE_C_COMPILER} ${PKG_CONFIG_EXECUTABLE} "${QVK_CONSUMER_WARNINGS}" "${QVK_CONSUMER_FLAGS}"
          "${QVK_LAUNCHER_ENV}")
# In the normal suite only (label, see gc.cmake): the layout and the routes are the same in
# every build, and the sanitizer suites check the library's calls themselves.
set_tests_properties(Install.ConsumersBuildAndLoadTheInstalledCopy PROPERTIES ENVIRONMENT "${QVK_TEST_ENV}"
  LABELS normal-only)
