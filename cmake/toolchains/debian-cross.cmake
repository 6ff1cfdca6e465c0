# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# Shared part of the cross toolchain files beside it: Debian's cross compilers
# (g++-TRIPLET), the target's C library under /usr/TRIPLET, the target's multiarch
# -dev packages (GLib's) under /usr/lib/MULTIARCH, and the tests run under qemu-user.
# The including file sets QVK_CROSS_TRIPLET, CMAKE_SYSTEM_PROCESSOR and QVK_CROSS_QEMU,
# and QVK_CROSS_MULTIARCH where Debian's multiarch name is not the triplet (i386).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QVK_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QVK_CROSS_TRIPLET}-g++)
if(NOT QVK_CROSS_MULTIARCH)
  set(QVK_CROSS_MULTIARCH ${QVK_CROSS_TRIPLET})
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${QVK_CROSS_MULTIARCH})

set(CMAKE_FIND_ROOT_PATH /usr/${QVK_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and GoogleTest's discovery run the target's programs through this.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QVK_CROSS_QEMU} -L /usr/${QVK_CROSS_TRIPLET})

# pkg-config reads the target's .pc files: GLib's from its multiarch directory (its
# glibconfig.h is per architecture), and mono-2.pc from the architecture-free
# /usr/lib/pkgconfig, where Debian's runtime package keeps it: the runtime's public
# headers have no architecture-dependent part.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QVK_CROSS_MULTIARCH}/pkgconfig:/usr/share/pkgconfig:/usr/lib/pkgconfig")
