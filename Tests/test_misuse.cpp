// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// Misuse through both managed bindings, beside the null-argument and before-initialisation
// cases of test_split.cpp and test_init.cpp: each call returns, the process goes on, and
// nothing the caller holds is left half-changed. The scenarios are C# (fixtures/Misuse.cs).
#include "harness.h"

namespace
{

using harness::kBinding;

const bool registered = harness::RegisterScenarios(
    __FILE__, {
                  // A refused call must not leave an array from an earlier call in the caller's
                  // variable, where code that ignores the exception would take it for this call's result.
                  {"Misuse",
                   "NullArgumentLeavesTheResultVariableNull",
                   "QVKTest.Misuse:FailureClearsTheResultVariable(int)",
                   {kBinding}},
                  {"Misuse",
                   "ConstructorFailureLeavesTheResultVariableNull",
                   "QVKTest.Misuse:ConstructorFailureClearsTheResultVariable(int)",
                   {kBinding}},
                  {"Misuse",
                   "ArraysOfOtherElementTypesPassedAsListsAreIgnored",
                   "QVKTest.Misuse:ForeignArrayTypesAreIgnored(int)",
                   {kBinding}},
              });

}  // namespace
