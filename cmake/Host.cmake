# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# What the host stand-in, the benchmark and the runtime tests need beyond the library:
# the C compiler (the binding step is C), the runtime and GLib to link, and mcs.
enable_language(C)

# The runtime the host stand-in and the tests link: mono-2 (SGen, generational and
# moving) or monoboehm-2 (Boehm, conservative and non-moving). The library links neither
# and loads into both. Debian ships the Boehm runtime's library without a pkg-config
# file; it shares mono-2's headers, so one is written into the build tree.
set(QVK_MONO_PKG mono-2 CACHE STRING "pkg-config package of the runtime for the host and tests (mono-2 or monoboehm-2)")
if(QVK_MONO_PKG STREQUAL "monoboehm-2")
  pkg_check_modules(MONO_BOEHM QUIET monoboehm-2)
  if(NOT MONO_BOEHM_FOUND)
    pkg_check_modules(MONO_SGEN REQUIRED mono-2>=${QVK_MONO_FLOOR})
    find_library(QVK_MONO_BOEHM_LIBRARY monoboehm-2.0 HINTS ${MONO_SGEN_LIBDIR} REQUIRED)
    get_filename_component(boehm_libdir ${QVK_MONO_BOEHM_LIBRARY} DIRECTORY)
    string(REPLACE ";" " " boehm_cflags "${MONO_SGEN_CFLAGS}")
    file(WRITE ${CMAKE_BINARY_DIR}/pkgconfig/monoboehm-2.pc
         "Name: Mono (Boehm)\nDescription: Mono Runtime, Boehm collector\nVersion: ${MONO_SGEN_VERSION}\n"
         "Libs: -L${boehm_libdir} -lmonoboehm-2.0 -lm -lpthread\nCflags: ${boehm_cflags}\n")
    set(ENV{PKG_CONFIG_PATH} "${CMAKE_BINARY_DIR}/pkgconfig:$ENV{PKG_CONFIG_PATH}")
  endif()
endif()
# The library's floor (QVK_MONO_FLOOR, the top-level CMakeLists.txt).
pkg_check_modules(MONO REQUIRED IMPORTED_TARGET ${QVK_MONO_PKG}>=${QVK_MONO_FLOOR})
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
find_program(MCS mcs REQUIRED)
set(QVK_MCS_WARNINGS)
if(QVK_WERROR)
  set(QVK_MCS_WARNINGS -warnaserror)
endif()

# Compiles C# sources with mcs into the library assembly OUTPUT, built with target NAME;
# REFERENCES are assemblies it uses, OPTIONS further mcs flags, DEPENDS targets to build first.
function(qvk_add_managed_assembly name)
  cmake_parse_arguments(ARG "" "OUTPUT" "SOURCES;REFERENCES;OPTIONS;DEPENDS" ${ARGN})
  set(refs)
  foreach(ref ${ARG_REFERENCES})
    list(APPEND refs -r:${ref})
  endforeach()
  get_filename_component(file ${ARG_OUTPUT} NAME)
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${MCS} -nologo ${QVK_MCS_WARNINGS} ${ARG_OPTIONS} -target:library ${refs} -out:${ARG_OUTPUT} ${ARG_SOURCES}
    DEPENDS ${ARG_SOURCES} ${ARG_REFERENCES}
    COMMENT "mcs ${file}")
  add_custom_target(${name} ALL DEPENDS ${ARG_OUTPUT})
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
endfunction()

# The managed assemblies the host stand-in builds, for every folder that loads them.
set(QVK_MANAGED_DIR ${CMAKE_BINARY_DIR}/Host)

# No absolute path of the source or build tree in what a target compiles (its debug
# information, __FILE__), as for the library (Engine/CMakeLists.txt): for the programs
# and their parts that are installed.
function(qvk_map_tree_paths)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/="
                                             "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")
  endforeach()
endfunction()
