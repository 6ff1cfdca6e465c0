# qvk-split is run by the CLI cases in qvk_tests (test_cli.cpp) as a separate program.
target_compile_definitions(qvk_tests PRIVATE QVK_SPLIT="$<TARGET_FILE:qvk-split>")
add_dependencies(qvk_tests qvk-split)
