# `cmake --install` lays the library out as a Linux library: the shared object with its
# soname links, the public header, a pkg-config file and a CMake package. Nothing of the
# host stand-in, the tests or the benchmark build is installed, nor the private scanning
# header the library's one source file includes.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS qvkhelpers EXPORT qvkhelpersTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/Engine/qvkhelpers.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(QVK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qvkhelpers)
install(EXPORT qvkhelpersTargets NAMESPACE qvkhelpers:: DESTINATION ${QVK_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qvkhelpersConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/qvkhelpersConfig.cmake
  INSTALL_DESTINATION ${QVK_CMAKE_DIR})
# The soname changes with the major version, so only the same major version is compatible.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qvkhelpersConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qvkhelpersConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/qvkhelpersConfigVersion.cmake
  DESTINATION ${QVK_CMAKE_DIR})

# `cmake --install --prefix` picks the prefix after configuration, so the .pc file finds
# it from its own place (pkg-config's pcfiledir) rather than naming it.
file(RELATIVE_PATH QVK_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QVK_PC_TO_PREFIX "${QVK_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/qvkhelpers.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qvkhelpers.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qvkhelpers.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
