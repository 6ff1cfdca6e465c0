# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# The host programs are run by the CLI cases in qvk_tests (test_cli.cpp) as separate programs.
target_compile_definitions(qvk_tests PRIVATE QVK_SPLIT="$<TARGET_FILE:qvk-split>" QVK_BENCH="$<TARGET_FILE:qvk-bench>"
                           QVK_VERSION="${PROJECT_VERSION}" QVK_MAN_PAGE="${PROJECT_SOURCE_DIR}/docs/qvk-split.1")
add_dependencies(qvk_tests qvk-split qvk-bench)
