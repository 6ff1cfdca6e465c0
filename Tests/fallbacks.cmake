# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# Which fallbacks of the library's reliances a split takes (test_fallbacks.cpp), as the
# test builds count them; QVK_EXPECT_FALLBACKS names those that must be taken, and every
# other must not be. Where every reliance is tried, none is. In the public-API build
# (QVK_PUBLIC_API_ONLY) each reliance with a fallback is left untried, and each fallback
# must be taken: the tests' build, whose two slots keep the collector's roots (3), takes 2
# and 4, then 6, 7 and 8 behind a slot (a domain's first split decides on its boxing pass
# there), 11 and 12, and its domains are slotted (9 not taken); the library of the build
# counted (qvkhelpers_counted) has no slot for any domain, so it takes 3 and 9 at every
# split, and 2, 4, 11 and 12, but never reaches the decisions of 6, 7 and 8. A second or
# so each; unlabelled, they run in every suite.
set(QVK_FALLBACKS_FILTER --gtest_filter=Fallbacks.*)
add_test(NAME Fallbacks.TestBuild COMMAND qvk_tests ${QVK_FALLBACKS_FILTER})
if(QVK_PUBLIC_API_ONLY)
  set_tests_properties(Fallbacks.TestBuild PROPERTIES ENVIRONMENT
    "${QVK_TEST_ENV};QVK_LIBRARY=$<TARGET_FILE:qvkhelpers_testhooks>;QVK_EXPECT_FALLBACKS=2,4,6,7,8,11,12")
  add_test(NAME Fallbacks.PublicApiOnly COMMAND qvk_tests ${QVK_FALLBACKS_FILTER})
  set_tests_properties(Fallbacks.PublicApiOnly PROPERTIES ENVIRONMENT
    "${QVK_TEST_ENV};QVK_LIBRARY=$<TARGET_FILE:qvkhelpers_counted>;QVK_EXPECT_FALLBACKS=2,3,4,9,11,12")
  add_dependencies(qvk_tests qvkhelpers_counted)
else()
  set_tests_properties(Fallbacks.TestBuild PROPERTIES ENVIRONMENT
    "${QVK_TEST_ENV};QVK_LIBRARY=$<TARGET_FILE:qvkhelpers_testhooks>;QVK_EXPECT_FALLBACKS=")
endif()
