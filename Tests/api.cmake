# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# The kit's API reference (Tests/api/ApiReference.cs): every public member of the assembly
# has its doc comments in QVKHelpers.xml, and docs/API.md is what they give. The target
# api-reference writes docs/API.md from them.
if(QVK_ASSEMBLY)
  find_program(QVK_MONO_LAUNCHER mono REQUIRED)
  set(api_tool ${CMAKE_CURRENT_BINARY_DIR}/api/ApiReference.exe)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/api)
  add_custom_command(
    OUTPUT ${api_tool}
    COMMAND ${MCS} -nologo ${QVK_MCS_WARNINGS} -target:exe -r:System.Xml.dll -out:${api_tool}
            ${CMAKE_CURRENT_SOURCE_DIR}/api/ApiReference.cs
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/api/ApiReference.cs
    COMMENT "mcs ApiReference.exe")
  add_custom_target(qvk_api_tool ALL DEPENDS ${api_tool})
  add_dependencies(qvk_api_tool qvk_assembly)
  set(api_args ${QVK_ASSEMBLY} ${QVK_ASSEMBLY_DOC} ${PROJECT_SOURCE_DIR}/docs/API.md)
  add_test(NAME Kit.ApiReference COMMAND ${QVK_MONO_LAUNCHER} ${api_tool} check ${api_args})
  # The same in every build: the normal suite's (see gc.cmake for the label).
  set_tests_properties(Kit.ApiReference PROPERTIES LABELS normal-only)
  add_custom_target(api-reference
    COMMAND ${QVK_MONO_LAUNCHER} ${api_tool} write ${api_args}
    DEPENDS qvk_api_tool
    COMMENT "docs/API.md from the kit's doc comments")
endif()
