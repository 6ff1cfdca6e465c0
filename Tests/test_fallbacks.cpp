// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// What the library relies on beyond the runtime's public API, each reliance with a fallback
// (Engine/internal/reliances.h): which fallbacks a build really takes, by the counts of the
// library's test builds. Tests/fallbacks.cmake runs this against them, naming in
// QVK_EXPECT_FALLBACKS the fallbacks that the build must take; every other must not be.
#include <stdlib.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace
{

constexpr int32_t kMaxReliances = 64;

// "2,4,6" as numbers; "" as none.
std::set<int32_t> Numbers(const std::string &list)
{
    std::set<int32_t> numbers;
    for (size_t start = 0, end; start < list.size(); start = end + 1) {
        end = std::min(list.find(',', start), list.size());
        numbers.insert(std::stoi(list.substr(start, end - start)));
    }
    return numbers;
}

// The splits of the scenario (Tests/fixtures/Fallbacks.cs) cover every call in which a
// fallback is taken: both bindings (a GC-safe caller enters the GC-unsafe bracket), class
// tests of delimiters and pieces, managed code run (the constructor or the boxing pass),
// the result stored into an `out` local, and a second domain's first split, which decides
// on its boxing pass. Counted from after the binding, whose first call precedes every check.
TEST(Fallbacks, TakenExactlyWhereTheBuildDoesWithoutTheirReliances)
{
    if (harness::FallbacksTaken(2) < 0) {
        GTEST_SKIP() << "needs a test build of the library, which counts its fallbacks (Tests/fallbacks.cmake)";
    }
    const char *expect = getenv("QVK_EXPECT_FALLBACKS");
    ASSERT_NE(expect, nullptr) << "Tests/fallbacks.cmake names the fallbacks to be taken in QVK_EXPECT_FALLBACKS";
    const std::set<int32_t> expected = Numbers(expect);
    ASSERT_EQ(harness::Initialize(harness::kRaw, harness::LslStringClass()), 0);
    // Every reliance the library numbers: it answers -1 past the last.
    int32_t before[kMaxReliances] = {};
    int32_t nReliances = 0;
    while (nReliances + 1 < kMaxReliances && harness::FallbacksTaken(nReliances + 1) >= 0) {
        nReliances++;
        before[nReliances] = harness::FallbacksTaken(nReliances);
    }
    ASSERT_GT(nReliances, 0) << "the library numbers its reliances from 1";
    for (const int32_t r : expected) {
        ASSERT_TRUE(r >= 1 && r <= nReliances) << "QVK_EXPECT_FALLBACKS names " << r << ", no reliance";
    }
    EXPECT_EQ(harness::Scenario("QVKTest.Fallbacks:SplitHereAndInASecondDomain()", nullptr), "");
    for (int32_t r = 1; r <= nReliances; ++r) {
        const int32_t taken = harness::FallbacksTaken(r) - before[r];
        EXPECT_EQ(taken > 0, expected.count(r) == 1)
            << "reliance " << r << (harness::LeavesUntried(r) == 1 ? ", left untried," : ", tried,")
            << " had its fallback taken " << taken << " times";
    }
}

}  // namespace
