# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# 32-bit x86 with Debian's cross toolchain (g++-i686-linux-gnu, libglib2.0-dev:i386,
# qemu-user): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-linux-gnu.cmake
set(QVK_CROSS_TRIPLET i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QVK_CROSS_MULTIARCH i386-linux-gnu)
set(QVK_CROSS_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
