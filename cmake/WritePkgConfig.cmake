# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# Runs at install time (see Install.cmake): writes a .pc file for the prefix being
# installed to. Its paths are absolute: pkg-config drops -I/usr/include and
# -L/usr/lib/<triplet> only when they are spelled exactly so, which a path relative to
# the file's own place (${pcfiledir}/../..) never is. Under DESTDIR the prefix is still
# the one the files will live under.
string(REGEX REPLACE "(.)/+$" "\\1" QVK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR DATADIR ASSEMBLYDIR)
  if(IS_ABSOLUTE "${QVK_${dir}}")
    set(QVK_PC_${dir} "${QVK_${dir}}")
  else()
    set(QVK_PC_${dir} "\${prefix}/${QVK_${dir}}")
  endif()
endforeach()
configure_file("${QVK_PC_TEMPLATE}" "${QVK_PC_OUTPUT}" @ONLY)
