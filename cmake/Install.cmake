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
    set(QVK_ASSEMBLYDIR [[${QVK_ASSEMBLY_INSTALL_DIR}]])
    set(QVK_VERSION [[${PROJECT_VERSION}]])
    set(QVK_VERSION_MAJOR [[${PROJECT_VERSION_MAJOR}]])
    set(QVK_MONO_FLOOR [[${QVK_MONO_FLOOR}]])
    include([[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/WritePkgConfig.cmake]])")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc DESTINATION ${destination})
endfunction()
qvk_install_pkg_config(qvkhelpers ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The kit as an assembly. Its .pc file is free of the architecture, as the assembly is, so
# it goes to share/pkgconfig, where pkg-config looks for every target of a cross build.
# Under /usr the assembly goes where Debian's CLI policy puts a library that is installed
# into the GAC, lib/cli/<assembly>-<major>.<minor>/: the package's postinst registers it
# there (dh_installcligac), and from then on `mono engine.exe` finds it by its strong
# name. Under any other prefix no GAC is in reach, so it goes to the package's private
# directory, lib/qvkhelpers/ (beside qvk-split's managed half), and an engine finds it
# there through MONO_PATH, or copied beside its own assembly. Its doc comments,
# QVKHelpers.xml, go beside it in either place, where IDEs read them: the path the .pc
# file's Libs gives.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(assembly_dir lib/cli/QVKHelpers-${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(assembly_dir lib/qvkhelpers)
endif()
set(QVK_ASSEMBLY_INSTALL_DIR ${assembly_dir} CACHE STRING
    "Where QVKHelpers.dll is installed, relative to the prefix (default: the CLI policy's GAC source directory under /usr, else lib/qvkhelpers)")
if(QVK_BUILD_ASSEMBLY)
  install(FILES ${QVK_ASSEMBLY} ${QVK_ASSEMBLY_DOC} DESTINATION ${QVK_ASSEMBLY_INSTALL_DIR})
  qvk_install_pkg_config(qvkhelpers-sharp ${CMAKE_INSTALL_DATADIR}/pkgconfig)
endif()
