# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# `cmake --install` lays the library out as a Linux library, in the GNUInstallDirs
# directories (on Debian under /usr: lib/x86_64-linux-gnu): the shared object with its
# soname links, the public header, a pkg-config file, a CMake package, and the
# integration kit in the data directory. Nothing of the host stand-in, the tests or the
# benchmark build is installed, nor the private scanning header the library's one source
# file includes.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The include directory comes from the target's INSTALL_INTERFACE alone (Engine/), so the
# exported target names it once.
install(TARGETS qvkhelpers EXPORT qvkhelpersTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/Engine/qvkhelpers.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The integration kit, sources an engine builds into itself: the managed declarations
# with the binding from managed code (QVKNative.cs), and the binding step in C for native
# hosts (qvkbind.c, qvkbind.h, and qvkentrypoints.h, which the build writes from the
# library's list). The .pc file's kitdir and the package's qvkhelpers_KIT_DIR name the
# directory.
set(QVK_KIT_DIR ${CMAKE_INSTALL_DATADIR}/qvkhelpers)
install(FILES ${PROJECT_SOURCE_DIR}/kit/QVKNative.cs ${PROJECT_SOURCE_DIR}/kit/qvkbind.c
              ${PROJECT_SOURCE_DIR}/kit/qvkbind.h ${QVK_KIT_ENTRY_POINTS_HEADER}
  DESTINATION ${QVK_KIT_DIR})

set(QVK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qvkhelpers)
install(EXPORT qvkhelpersTargets NAMESPACE qvkhelpers:: DESTINATION ${QVK_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qvkhelpersConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/qvkhelpersConfig.cmake
  INSTALL_DESTINATION ${QVK_CMAKE_DIR}
  PATH_VARS QVK_KIT_DIR)
# The soname changes with the major version, so only the same major version is compatible.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qvkhelpersConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qvkhelpersConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/qvkhelpersConfigVersion.cmake
  DESTINATION ${QVK_CMAKE_DIR})

# A .pc file names the prefix it is installed under, which `cmake --install --prefix` may
# choose after configuration, so it is written at install time (WritePkgConfig.cmake).
function(qvk_install_pkg_config name destination)
  install(CODE "
    set(QVK_PC_TEMPLATE [[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}.pc.in]])
    set(QVK_PC_OUTPUT [[${CMAKE_CURRENT_BINARY_DIR}/${name}.pc]])
    set(QVK_LIBDIR [[${CMAKE_INSTALL_LIBDIR}]])
    set(QVK_INCLUDEDIR [[${CMAKE_INSTALL_INCLUDEDIR}]])
    set(QVK_DATADIR [[${CMAKE_INSTALL_DATADIR}]])
    set(QVK_VERSION [[${PROJECT_VERSION}]])
    set(QVK_VERSION_MAJOR [[${PROJECT_VERSION_MAJOR}]])
    include([[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/WritePkgConfig.cmake]])")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc DESTINATION ${destination})
endfunction()
qvk_install_pkg_config(qvkhelpers ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The kit as an assembly, where Debian's CLI policy puts a library's assemblies and their
# .pc file: lib/cli/<package>/ and lib/pkgconfig, both free of the architecture, as the
# assembly is (not the multiarch libdir). It has no strong name, so it is not for the GAC:
# an engine finds it beside its own assembly or through MONO_PATH.
if(QVK_BUILD_ASSEMBLY)
  install(FILES ${QVK_ASSEMBLY} DESTINATION lib/cli/qvkhelpers-sharp)
  qvk_install_pkg_config(qvkhelpers-sharp lib/pkgconfig)
endif()
