# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# aarch64 with Debian's cross toolchain (g++-aarch64-linux-gnu, libglib2.0-dev:arm64,
# qemu-user): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(QVK_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QVK_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
