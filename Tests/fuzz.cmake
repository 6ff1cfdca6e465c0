# The fuzz target's kept inputs, run once each in every build of the suite (sanitizer
# builds included) by a small driver instead of the fuzzing engine: every input that
# ever failed stays a test. The bounded fuzz run itself is scripts/fuzz.sh.
add_executable(qvkscan_fuzz_replay ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/scan_fuzz.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/replay_main.cpp)
target_include_directories(qvkscan_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR}/Engine ${CMAKE_CURRENT_SOURCE_DIR})
add_test(NAME FuzzInputs.RegressionsAndSeedCorpus
         COMMAND qvkscan_fuzz_replay ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/regressions
                 ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus)
