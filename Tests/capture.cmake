# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# The listing capture raced by other threads' stdio while collections are forced, with
# stdout on a file, a pipe and a pseudo-terminal: qvk_capture_check (capture/check.cpp)
# gives a program its stdout and checks every line that came out there. The programs:
# qvkbind's capture (capture/child.cpp) under both bindings, and the C# kit's (Tests/bind/
# CaptureCases.cs, the installed assembly as an engine uses it) under both bindings, under
# the `mono` launcher and inside the embedding host.
add_executable(qvk_capture_check capture/check.cpp)
add_executable(qvk_capture_child capture/child.cpp)
target_compile_definitions(qvk_capture_child PRIVATE QVK_MANAGED_DIR="${QVK_MANAGED_DIR}")
target_link_libraries(qvk_capture_child PRIVATE qvkhost)
add_dependencies(qvk_tests qvk_capture_check qvk_capture_child)

foreach(destination file pipe terminal)
  string(SUBSTRING ${destination} 0 1 first)
  string(TOUPPER ${first} first)
  string(SUBSTRING ${destination} 1 -1 rest)
  set(where ${first}${rest})
  foreach(binding Public Raw)
    string(TOLOWER ${binding} mode)
    add_test(NAME Capture.Qvkbind.${binding}.${where}
             COMMAND qvk_capture_check ${destination} $<TARGET_FILE:qvk_capture_child> ${mode})
    set_tests_properties(Capture.Qvkbind.${binding}.${where} PROPERTIES ENVIRONMENT "${QVK_TEST_ENV}")
    # The kit's, from Bind's stage (bind.cmake): QVK_BIND_CASES and the library there.
    qvk_bind_test(Capture.Kit.Launcher.${binding}.${where}
                  "${QVK_TEST_ENV};${QVK_LAUNCHER_ENV};LD_LIBRARY_PATH=${QVK_BIND_LIBDIR}"
                  $<TARGET_FILE:qvk_capture_check> ${destination} ${QVK_MONO_LAUNCHER} ${QVK_BIND_CASES} capture-race
                  ${mode} ${lib})
    qvk_bind_test(Capture.Kit.EmbeddingHost.${binding}.${where} "${QVK_TEST_ENV};LD_LIBRARY_PATH=${QVK_BIND_LIBDIR}"
                  $<TARGET_FILE:qvk_capture_check> ${destination} $<TARGET_FILE:qvk_bind_host> ${QVK_BIND_CASES}
                  capture-race ${mode} ${lib})
  endforeach()
endforeach()
