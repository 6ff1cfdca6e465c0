// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The splitter under the collector: large results made while collections run, results
// stored into old objects, several threads splitting while another allocates, and a heap
// too small for a result. The scenarios are C# (fixtures/GcStress.cs); gc.cmake runs them
// again with a small nursery and under the runtime's heap checks.
#include "harness.h"

namespace
{

using harness::kBinding;

const bool registered = harness::RegisterScenarios(
    __FILE__, {
                  // Three results of 200,000 elements each; about 10 MB of pieces per call, so even
                  // the default nursery is collected several times inside every call.
                  {"GcStress",
                   "LargeResultsSurviveCollectionsAndNurseryReuse",
                   "QVKTest.GcStress:LargeResults(int,int,int)",
                   {kBinding, 200000, 3}},
                  {"GcStress",
                   "ResultsStoredIntoOldObjectsSurvive",
                   "QVKTest.GcStress:ResultsIntoOldObjects(int,int)",
                   {kBinding, 3000}},
                  // Four splitting threads, two per binding, and one that only allocates.
                  {"GcConcurrency",
                   "ThreadsSplitWhileAnotherAllocates",
                   "QVKTest.GcStress:ConcurrentSplits(int,int,int)",
                   {4, 12, 30000}},
                  // These need the heap capped before the runtime starts (gc.cmake registers them with
                  // MONO_GC_PARAMS), so the default discovery leaves them out; without the cap the
                  // same calls would succeed and take about 200 MB.
                  {"GcOutOfMemory",
                   "DISABLED_ResultTooLargeReturnsTheRuntimeExceptionAndNoArray",
                   "QVKTest.GcStress:ResultArrayTooLarge(int)",
                   {kBinding},
                   "max-heap-size=64m"},
                  {"GcOutOfMemory",
                   "DISABLED_PiecesThatExhaustTheHeapReturnTheExceptionAndNoArray",
                   "QVKTest.GcStress:PiecesExhaustTheHeap(int)",
                   {kBinding},
                   "max-heap-size=64m,major=marksweep"},
              });

}  // namespace
