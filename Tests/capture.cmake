# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# The listing capture raced by other threads' stdio while collections are forced, with
# stdout on a file, a pipe and a pseudo-terminal: qvk_capture_check (capture/check.cpp)
# gives a program its stdout and checks every line that came out there. The program:
# qvkbind's capture (capture/child.cpp) under both bindings.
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
  endforeach()
endforeach()
