// Application domains and aborted threads, through both bindings: objects and
// constructors of the calling domain, domains unloaded and their ids reused, collections
// in a domain, threads aborted inside splits, a domain unloaded while one of its threads
// splits, more domains than the library's tables hold, and how long the type's binding
// lasts, also for a type whose assembly only some domains load and while other domains
// split. The scenarios are C# (fixtures/Domains.cs, fixtures/IslandDomains.cs); gc.cmake
// runs them again under the runtime's heap checks, one also under its cross-domain
// checker, and against the library's test build, whose table of domains is small enough
// to overflow.
#include <gtest/gtest.h>

#include "harness.h"

namespace
{

using harness::Scenario;

class Domains : public testing::TestWithParam<harness::Mode>
{
  protected:
    // The scenarios bind their own type; the other tests expect the host's.
    void TearDown() override
    {
        harness::Invoke("QVKTest.Domains:UseHostLSL()", nullptr);
        harness::Initialize(harness::kRaw, harness::LslStringClass());
    }
};

TEST_P(Domains, EachDomainGetsItsOwnObjectsAndConstructor)
{
    int mode = GetParam();
    void *args[] = {&mode};
    EXPECT_EQ(Scenario("QVKTest.Domains:Isolation(int)", args), "");
}

TEST_P(Domains, CreateSplitUnloadCyclesWithIdsReused)
{
    int mode = GetParam(), cycles = 24;
    void *args[] = {&mode, &cycles};
    EXPECT_EQ(Scenario("QVKTest.Domains:Cycles(int,int)", args), "");
}

TEST_P(Domains, LargeResultsInADomainSurviveCollections)
{
    int mode = GetParam();
    void *args[] = {&mode};
    EXPECT_EQ(Scenario("QVKTest.Domains:LargeResultsInADomain(int)", args), "");
}

TEST_P(Domains, AbortDuringLongSplitsLeavesTheProcessHealthy)
{
    int mode = GetParam(), rounds = 6;
    void *args[] = {&mode, &rounds};
    EXPECT_EQ(Scenario("QVKTest.Domains:AbortDuringLongSplits(int,int)", args), "");
}

TEST_P(Domains, AbortDuringADomainsFirstSplitLeavesNoSlotHalfMade)
{
    int mode = GetParam(), rounds = 8;
    void *args[] = {&mode, &rounds};
    EXPECT_EQ(Scenario("QVKTest.Domains:AbortDuringFirstSplitsInADomain(int,int)", args), "");
}

TEST_P(Domains, AbortInsideTheConstructorReachesTheCallerWithNoResult)
{
    int mode = GetParam();
    void *args[] = {&mode};
    EXPECT_EQ(Scenario("QVKTest.Domains:AbortInsideTheConstructor(int)", args), "");
}

TEST_P(Domains, UnloadWhileADomainThreadSplits)
{
    int mode = GetParam(), rounds = 4;
    void *args[] = {&mode, &rounds};
    EXPECT_EQ(Scenario("QVKTest.Domains:UnloadWhileSplitting(int,int)", args), "");
}

TEST_P(Domains, BindingOfATypeTheRootHasLoadedOutlivesTheDomainsThatMadeIt)
{
    int mode = GetParam();
    void *args[] = {&mode};
    EXPECT_EQ(Scenario("QVKTest.Domains:BindingOfARootLoadedTypeOutlivesItsDomains(int)", args), "");
}

// More domains than the test build's tables hold (two), all bound and alive at once.
TEST_P(Domains, ManyDomainsBindTheTypeAndSplitAtOnce)
{
    int mode = GetParam(), domains = 6;
    void *args[] = {&mode, &domains};
    EXPECT_EQ(Scenario("QVKTest.Domains:ManyBindingDomains(int,int)", args), "");
}

// A type whose assembly only some script domains load (fixtures/island): objects of it
// are made only where it is loaded, and the binding ends with its last such domain.
TEST_P(Domains, TypeOfAnAssemblyTheRootNeverLoadsIsMadeOnlyWhereItIsLoaded)
{
    int mode = GetParam();
    void *args[] = {&mode};
    EXPECT_EQ(Scenario("QVKTest.Domains:TypeOfAnAssemblyTheRootNeverLoads(int)", args), "");
}

TEST_P(Domains, SplitsInOtherDomainsRaceTheBindingDomainsUnload)
{
    int mode = GetParam(), rounds = 3;
    void *args[] = {&mode, &rounds};
    EXPECT_EQ(Scenario("QVKTest.Domains:SplitsRaceTheBindingDomainsUnload(int,int)", args), "");
}

// gc.cmake runs this under the runtime's cross-domain checker too, against the managed
// twin below: the library's run may report no reference that the twin's does not.
TEST_P(Domains, UnloadWhileTheConstructorSpinsInsideASplit)
{
    int mode = GetParam(), rounds = 6;
    void *args[] = {&mode, &rounds};
    EXPECT_EQ(Scenario("QVKTest.Domains:UnloadWhileTheConstructorSpins(int,int)", args), "");
}

INSTANTIATE_TEST_SUITE_P(Bindings, Domains, testing::Values(harness::kPublic, harness::kRaw),
                         [](const testing::TestParamInfo<harness::Mode> &info) {
                             return info.param == harness::kPublic ? "Public" : "Raw";
                         });

// The same scenario with a plain managed splitter in place of the library: the control of
// gc.cmake's cross-domain check, run only there.
TEST(ManagedTwin, DISABLED_UnloadWhileTheConstructorSpinsInsideASplit)
{
    int mode = 2, rounds = 6;  // ManagedSplitter.Mode
    void *args[] = {&mode, &rounds};
    EXPECT_EQ(Scenario("QVKTest.Domains:UnloadWhileTheConstructorSpins(int,int)", args), "");
}

}  // namespace
