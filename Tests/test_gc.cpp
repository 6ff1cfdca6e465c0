// The splitter under the collector: large results made while collections run, results
// stored into old objects, several threads splitting while another allocates. The
// scenarios are C# (fixtures/GcStress.cs); these tests run them through both bindings.
// gc.cmake runs them again with a small nursery and under the runtime's heap checks.
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace
{

using harness::Scenario;

class GcStress : public testing::TestWithParam<harness::Mode>
{
  protected:
    void SetUp() override { ASSERT_EQ(harness::Initialize(harness::kRaw, harness::LslStringClass()), 0); }
};

// Three results of 200,000 elements each; about 10 MB of pieces per call, so even the
// default nursery is collected several times inside every call.
TEST_P(GcStress, LargeResultsSurviveCollectionsAndNurseryReuse)
{
    int mode = GetParam(), elements = 200000, rounds = 3;
    void *args[] = {&mode, &elements, &rounds};
    EXPECT_EQ(Scenario("QVKTest.GcStress:LargeResults(int,int,int)", args), "");
}

TEST_P(GcStress, ResultsStoredIntoOldObjectsSurvive)
{
    int mode = GetParam(), calls = 3000;
    void *args[] = {&mode, &calls};
    EXPECT_EQ(Scenario("QVKTest.GcStress:ResultsIntoOldObjects(int,int)", args), "");
}

INSTANTIATE_TEST_SUITE_P(Bindings, GcStress, testing::Values(harness::kPublic, harness::kRaw),
                         [](const testing::TestParamInfo<harness::Mode> &info) {
                             return info.param == harness::kPublic ? "Public" : "Raw";
                         });

// Four splitting threads, two per binding, and one that only allocates.
TEST(GcConcurrency, ThreadsSplitWhileAnotherAllocates)
{
    ASSERT_EQ(harness::Initialize(harness::kRaw, harness::LslStringClass()), 0);
    int threads = 4, splitsPerThread = 12, elements = 30000;
    void *args[] = {&threads, &splitsPerThread, &elements};
    EXPECT_EQ(Scenario("QVKTest.GcStress:ConcurrentSplits(int,int,int)", args), "");
}

// Needs the heap capped before the runtime starts (gc.cmake registers it with
// MONO_GC_PARAMS=max-heap-size=64m), so the default discovery leaves it out; without the
// cap the same calls would succeed and take about 200 MB.
class GcOutOfMemory : public GcStress
{
};

TEST_P(GcOutOfMemory, DISABLED_ResultTooLargeReturnsTheRuntimeExceptionAndNoArray)
{
    const char *params = getenv("MONO_GC_PARAMS");
    ASSERT_TRUE(params != nullptr && strstr(params, "max-heap-size=64m") != nullptr)
        << "run with MONO_GC_PARAMS=max-heap-size=64m";
    int mode = GetParam();
    void *args[] = {&mode};
    EXPECT_EQ(Scenario("QVKTest.GcStress:ResultArrayTooLarge(int)", args), "");
}

TEST_P(GcOutOfMemory, DISABLED_PiecesThatExhaustTheHeapReturnTheExceptionAndNoArray)
{
    const char *params = getenv("MONO_GC_PARAMS");
    ASSERT_TRUE(params != nullptr && strstr(params, "max-heap-size=64m") != nullptr &&
                strstr(params, "major=marksweep") != nullptr)
        << "run with MONO_GC_PARAMS=max-heap-size=64m,major=marksweep";
    int mode = GetParam();
    void *args[] = {&mode};
    EXPECT_EQ(Scenario("QVKTest.GcStress:PiecesExhaustTheHeap(int)", args), "");
}

INSTANTIATE_TEST_SUITE_P(Bindings, GcOutOfMemory, testing::Values(harness::kPublic, harness::kRaw),
                         [](const testing::TestParamInfo<harness::Mode> &info) {
                             return info.param == harness::kPublic ? "Public" : "Raw";
                         });

}  // namespace
