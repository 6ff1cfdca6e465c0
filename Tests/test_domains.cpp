// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// Application domains and aborted threads, through both bindings: objects and
// constructors of the calling domain, domains unloaded and their ids reused, collections
// in a domain, threads aborted inside splits, a domain unloaded while one of its threads
// splits, more domains than the library's tables hold, and how long the type's binding
// lasts, also for a type whose assembly only some domains load and while other domains
// split. The scenarios are C# (fixtures/Domains.cs, fixtures/IslandDomains.cs); gc.cmake
// runs them again under the runtime's heap checks, one also under its cross-domain
// checker, and against the library's test build, whose table of domains is small enough
// to overflow.
#include "harness.h"

namespace
{

using harness::kBinding;

const bool registered = harness::RegisterScenarios(
    __FILE__,
    {
        {"Domains", "EachDomainGetsItsOwnObjectsAndConstructor", "QVKTest.Domains:Isolation(int)", {kBinding}},
        {"Domains", "CreateSplitUnloadCyclesWithIdsReused", "QVKTest.Domains:Cycles(int,int)", {kBinding, 24}},
        {"Domains",
         "LargeResultsInADomainSurviveCollections",
         "QVKTest.Domains:LargeResultsInADomain(int)",
         {kBinding}},
        {"Domains",
         "AbortDuringLongSplitsLeavesTheProcessHealthy",
         "QVKTest.Domains:AbortDuringLongSplits(int,int)",
         {kBinding, 6}},
        {"Domains",
         "AbortDuringADomainsFirstSplitLeavesNoSlotHalfMade",
         "QVKTest.Domains:AbortDuringFirstSplitsInADomain(int,int)",
         {kBinding, 8}},
        {"Domains",
         "AbortInsideTheConstructorReachesTheCallerWithNoResult",
         "QVKTest.Domains:AbortInsideTheConstructor(int)",
         {kBinding}},
        {"Domains", "UnloadWhileADomainThreadSplits", "QVKTest.Domains:UnloadWhileSplitting(int,int)", {kBinding, 4}},
        {"Domains",
         "BindingOfATypeTheRootHasLoadedOutlivesTheDomainsThatMadeIt",
         "QVKTest.Domains:BindingOfARootLoadedTypeOutlivesItsDomains(int)",
         {kBinding}},
        // More domains than the test build's tables hold (two), all bound and alive at once.
        {"Domains",
         "ManyDomainsBindTheTypeAndSplitAtOnce",
         "QVKTest.Domains:ManyBindingDomains(int,int)",
         {kBinding, 6}},
        // A type whose assembly only some script domains load (fixtures/island): objects of
        // it are made only where it is loaded, and the binding ends with its last such domain.
        {"Domains",
         "TypeOfAnAssemblyTheRootNeverLoadsIsMadeOnlyWhereItIsLoaded",
         "QVKTest.Domains:TypeOfAnAssemblyTheRootNeverLoads(int)",
         {kBinding}},
        // QVKHelperInitialize binding two types in turn while threads of three domains split:
        // every result is whole of the old binding or of the new one.
        {"Domains",
         "RebindingWhileOtherDomainsSplitGivesTheOldOrTheNewResult",
         "QVKTest.Domains:RebindWhileSplitting(int,int)",
         {kBinding, 60}},
        {"Domains",
         "SplitsInOtherDomainsRaceTheBindingDomainsUnload",
         "QVKTest.Domains:SplitsRaceTheBindingDomainsUnload(int,int)",
         {kBinding, 3}},
        // Domains with their own copy of the type's assembly (fixtures/CopyDomains.cs):
        // shadow-copied, with their own application base, or with copies loaded by file.
        {"Domains", "CopiesInLiveDomainsEachMakeTheirOwnType", "QVKTest.Domains:CopiesInLiveDomains(int)", {kBinding}},
        {"Domains",
         "BoundCopyUnloadedWhileOtherCopiesSplit",
         "QVKTest.Domains:BoundCopyUnloadedWhileCopiesSplit(int,int)",
         {kBinding, 2}},
        {"Domains",
         "CopiesThatWillNotDoAreRefusedNamingWhy",
         "QVKTest.Domains:IslandCopiesThatWillNotDo(int)",
         {kBinding}},
        // The rule for a domain with a slot, whose state keeps what its first split found:
        // not a Domains case, so that the test build, whose domains past the first two have
        // no slot and choose at every split, leaves it out. The public-API build's library
        // gives no domain a slot (reliance 3): there it checks that rule instead.
        {"CopyRule",
         "TheCopyADomainSplitsWithIsSettledByItsFirstSplit",
         "QVKTest.Domains:TheCopyADomainSplitsWithIsSettledByItsFirstSplit(int,int)",
         {kBinding, harness::kPublicApiOnly ? 0 : 1}},
        // gc.cmake runs this under the runtime's cross-domain checker too, against the
        // managed twin below: the library's run may report no reference that the twin's
        // does not.
        {"Domains",
         "UnloadWhileTheConstructorSpinsInsideASplit",
         "QVKTest.Domains:UnloadWhileTheConstructorSpins(int,int)",
         {kBinding, 6}},
        // The same scenario with a plain managed splitter (ManagedSplitter.Mode 2) in place
        // of the library: the control of gc.cmake's cross-domain check, run only there.
        {"ManagedTwin",
         "DISABLED_UnloadWhileTheConstructorSpinsInsideASplit",
         "QVKTest.Domains:UnloadWhileTheConstructorSpins(int,int)",
         {2, 6}},
    });

}  // namespace
