# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# The collector tests of test_gc.cpp again, each run in a process of its own whose runtime
# starts with other collector settings. The default discovery runs them with the defaults.
#
# A 1 MB nursery makes every large split go through a dozen or more minor collections.
# On top of it, each of the runtime's own heap checks gets a registration of its own, so
# that a failure names the check that caught it:
#   check-remset-consistency    at each minor collection, every old-to-young reference
#                               must have been recorded by a write barrier
#   verify-nursery-at-minor-gc  the nursery's objects are well formed before it is
#                               collected
#   clear-nursery-at-gc         dead nursery objects are wiped, so a reference the
#                               collector did not see points at zeros at once
#   nursery-canaries            a canary after each nursery object: an array whose size
#                               does not match what was written is reported
# Left out: verify-before-collections (minutes for these tests) and check-mark-bits (it
# aborts on a plain managed program with a 1 MB nursery, library or not).
#
# The labels name the suites of the test command (scripts/test.sh) that run a
# registration; unlabelled, it runs in every one. What a heap check finds hangs on the
# library's logic, the same in every build, so most run in the normal suite only
# (normal-only). One thing hangs on the compiled code: whether the collector, which scans
# native stacks and registers conservatively, sees every object the library is working
# on. clear-nursery-at-gc turns an object it missed into zeros at once, and runs again in
# AddressSanitizer's suite (normal-and-asan), whose instrumented code differs most from
# the normal build's; it runs the same tests on the same nursery as Gc.SmallNursery.
set(QVK_GC_TESTS "Bindings/GcStress.*:GcConcurrency.*:Bindings/Domains.*")
set(QVK_GC_SMALL_NURSERY "MONO_GC_PARAMS=nursery-size=1m")
# Each run of the collector and domain tests as a whole (these six registrations and
# Domains.TestBuild) took 20-57 s in the test command on 2 cores, two at a time: 150 s is
# about three times the longest.
math(EXPR QVK_GC_TIMEOUT "150 * ${QVK_TEST_TIME_SCALE}")

add_test(NAME Gc.SmallNursery COMMAND qvk_tests --gtest_filter=${QVK_GC_TESTS})
set_tests_properties(Gc.SmallNursery PROPERTIES ENVIRONMENT "${QVK_TEST_ENV};${QVK_GC_SMALL_NURSERY}"
  LABELS normal-only TIMEOUT ${QVK_GC_TIMEOUT})

foreach(check check-remset-consistency verify-nursery-at-minor-gc clear-nursery-at-gc nursery-canaries)
  add_test(NAME Gc.Debug.${check} COMMAND qvk_tests --gtest_filter=${QVK_GC_TESTS})
  set_tests_properties(Gc.Debug.${check} PROPERTIES
    ENVIRONMENT "${QVK_TEST_ENV};${QVK_GC_SMALL_NURSERY};MONO_GC_DEBUG=${check}" LABELS normal-only
    TIMEOUT ${QVK_GC_TIMEOUT})
endforeach()
set_tests_properties(Gc.Debug.clear-nursery-at-gc PROPERTIES LABELS normal-and-asan)

# The runtime's cross-domain checker: at each domain unload and before every collection it
# prints a line "xdomain reference in ... to ..." for each reference from an object of one
# domain to an object of another. A domain unloaded while its thread's split runs the
# constructor leaves the abort exception behind, and nothing it holds may lead into the
# unloaded domain: the same scenario with a managed splitter in place of the library (the
# twin, its own registration) reports no such reference, so the library's must report
# none either. Default nursery: the check scans the whole heap before every collection.
set(QVK_XDOMAIN_ENV "${QVK_TEST_ENV};MONO_GC_DEBUG=xdomain-checks")
add_test(NAME Gc.Debug.xdomain-checks
  COMMAND qvk_tests --gtest_filter=Bindings/Domains.UnloadWhileTheConstructorSpinsInsideASplit/*)
add_test(NAME Gc.Debug.xdomain-checks.ManagedTwin
  COMMAND qvk_tests --gtest_also_run_disabled_tests --gtest_filter=ManagedTwin.*)
set_tests_properties(Gc.Debug.xdomain-checks Gc.Debug.xdomain-checks.ManagedTwin PROPERTIES
  ENVIRONMENT "${QVK_XDOMAIN_ENV}" FAIL_REGULAR_EXPRESSION "xdomain reference" LABELS normal-only)

# The heap cap has to be in place before the runtime starts, hence a process of its own.
# The test is disabled in the default discovery, where nothing caps the heap. The two
# out-of-memory registrations are the only runs of the library's paths for a failed
# allocation, and take a second: they run in every suite.
add_test(NAME Gc.OutOfMemory
  COMMAND qvk_tests --gtest_also_run_disabled_tests --gtest_filter=Bindings/GcOutOfMemory.*ResultTooLarge*)
set_tests_properties(Gc.OutOfMemory PROPERTIES ENVIRONMENT "${QVK_TEST_ENV};MONO_GC_PARAMS=max-heap-size=64m")

# Pieces that fill the capped heap. The concurrent collector aborts the process itself
# when it runs out of room mid-collection (a plain managed program dies the same way), so
# these run with the non-concurrent one. One process per binding: the first binding's
# half-made result can stay reachable from a stale slot of the native stack, which the
# collector scans conservatively, and leave the second too little of the 64 MB to build
# its subject (seen under ASan, whose frames are larger, in about 1 run of 100 on a loaded
# machine).
foreach(binding Public Raw)
  add_test(NAME Gc.OutOfMemory.Pieces.${binding}
    COMMAND qvk_tests --gtest_also_run_disabled_tests
            --gtest_filter=Bindings/GcOutOfMemory.*PiecesThatExhaust*/${binding})
  set_tests_properties(Gc.OutOfMemory.Pieces.${binding} PROPERTIES
    ENVIRONMENT "${QVK_TEST_ENV};MONO_GC_PARAMS=max-heap-size=64m,major=marksweep")
endforeach()

# The domain tests against the library's test build: it counts splits the runtime unwound
# instead of letting them return (reported) and slots left claimed (a failure), and caches
# only two domains, so that the third domain of a scenario makes its pieces on the uncached
# path. No collector settings, so that it runs under both collectors. The uncached path and
# the slot checks run nowhere else: in the normal suite, and in AddressSanitizer's, where
# their memory accesses are checked. With them, the count of GC-unsafe regions entered,
# which only this build keeps (GcUnsafeRegion.*).
# In the public-API build (QVK_PUBLIC_API_ONLY) it is the one run of the domains whose slot
# holds no boxing pass: unlabelled there, so that the suite of that build runs it.
add_test(NAME Domains.TestBuild COMMAND qvk_tests
  --gtest_filter=Bindings/Domains.*:Bindings/GcUnsafeRegion.*${QVK_SGEN_ONLY_FILTER})
set_tests_properties(Domains.TestBuild PROPERTIES ENVIRONMENT
  "${QVK_TEST_ENV};QVK_LIBRARY=$<TARGET_FILE:qvkhelpers_testhooks>" LABELS normal-and-asan TIMEOUT ${QVK_GC_TIMEOUT})
if(QVK_PUBLIC_API_ONLY)
  set_tests_properties(Domains.TestBuild PROPERTIES LABELS "")
endif()
