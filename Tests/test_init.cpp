// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// Binding the LSL string type: the method listing, which constructor is cached, the fatal
// cases, and a split before any binding; one table of probes, each run in a process of
// its own (qvk_probe CASE, Tests/fixtures/Probe.cs).
#include <gtest/gtest.h>

#include "harness.h"

namespace
{

constexpr int kAborted = 134;  // 128 + SIGABRT: the library's fatal assertion

// What one probe's process must show. A null field is not checked.
struct ProbeCase {
    const char *name;
    const char *probe;
    int status;
    // The whole method listing, in order; "" means nothing of it anywhere in the output.
    const char *listing;
    const char *printed;     // a line of the probe's own output
    const char *reportedAt;  // the start of the library's report on stderr
    const char *assertion;   // the condition that report names
};

void PrintTo(const ProbeCase &c, std::ostream *os)
{
    *os << c.probe;
}

// Everything the listing printed, in order (the probe's own lines left out).
std::string ListingOf(const std::string &out)
{
    std::string listing;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        end = end == std::string::npos ? out.size() : end + 1;
        const std::string line = out.substr(start, end - start);
        if (line.rfind("QVKHelperInitialize*:", 0) == 0) {
            listing += line;
        }
        start = end;
    }
    return listing;
}

#define METH "QVKHelperInitialize*: LSL_String meth "
#define NARGS "QVKHelperInitialize*:   nargs "

const ProbeCase kProbes[] = {
    // .cctor is not ".ctor"; .ctor(double) has one parameter of the wrong class;
    // .ctor(string) wins and ends the walk, so .ctor(int) is never listed.
    {"ListsMethodsUntilTheFirstStringConstructorAndReturnsZero", "ordered-ctors", 0,
     METH ".cctor\n" METH ".ctor\n" NARGS "1\n" METH ".ctor\n" NARGS "1\n", "result 0\n", nullptr, nullptr},
    // The pieces are boxes of the bound type, made by the string constructor.
    {"CachesTheStringConstructorNotTheOthers", "ordered-ctors-split", 0, nullptr,
     "list OrderedCtors:a OrderedCtors:b\n", nullptr, nullptr},
    {"PassesOverAConstructorWithTwoParameters", "two-args-first", 0,
     METH ".ctor\n" NARGS "2\n" METH ".ctor\n" NARGS "1\n", nullptr, nullptr, nullptr},
    // The report names the source file relative to the top of the tree, whatever
    // directory the library was built in.
    {"TypeWithoutTheFieldAbortsBeforeListingAnything", "no-field", kAborted, "", nullptr,
     "ERROR:Engine/internal/binding.h:", "assertion failed: (lslStringValueField != NULL)"},
    // Neither name is exactly ".ctor", so neither gets a parameter-count line.
    {"LookalikeNamesAreListedButNotTakenThenTheWalkFails", "ctor-lookalikes", kAborted, METH ".ctor2\n" METH "ctor\n",
     nullptr, "ERROR:Engine/", "assertion failed: (lslStringCtorString != NULL)"},
    // Its one parameter is of the string class, but the constructor would be handed the
    // string where it reads a reference to one.
    {"AConstructorTakingAStringByReferenceIsListedButNotTaken", "ref-string-ctor", kAborted, METH ".ctor\n" NARGS "1\n",
     nullptr, "ERROR:Engine/", "assertion failed: (lslStringCtorString != NULL)"},
    // The constructor kept from the first call belongs to another type: running it on
    // the new type's boxes would corrupt them, so the second call fails instead.
    {"RebindingToATypeWithoutStringConstructorDoesNotKeepTheOldOne", "rebind-without-ctor", kAborted, nullptr,
     "result 0\n", "ERROR:Engine/", "assertion failed: (lslStringCtorString != NULL)"},
    // The island type was bound in a domain that is gone, and its assembly with it: the
    // type without a string constructor fails on its own account, nothing of the old one
    // kept (scripts/valgrind.sh runs this under memcheck, where a read of the old type's
    // freed metadata would show).
    {"RebindingAfterTheBoundAssemblyWasUnloadedChecksOnlyTheNewType", "reinit-after-unload", kAborted, nullptr,
     "island bound: 0, split: a b\n", "ERROR:Engine/", "assertion failed: (lslStringCtorString != NULL)"},
    // A shadow-copied domain looks its own copy of the type up and checks it without
    // printing: the listing is the one QVKHelperInitialize printed.
    {"ListsOnceWhateverDomainsSplitWithTheirOwnCopies", "copy-domain-split", 0, METH ".ctor\n" NARGS "1\n",
     "copy of its own: list LSL_String:a LSL_String:b (own)\n", nullptr, nullptr},
    {"ConstructorThatDoesNotStoreItsArgumentIsABrokenContract", "copying-ctor", kAborted, nullptr, nullptr,
     "ERROR:Engine/", "assertion failed: (BoxedLSLString2SysString (lslString) == sysString)"},
    // A type the host got wrong is caught by the call that binds it, with the library's own
    // assertion naming the condition, before the walk lists anything; never by a later split
    // (each of those probes splits once after a successful initialisation, to show what
    // slipped past).
    {"IntValueFieldAbortsBeforeListingAnything", "int-field", kAborted, "", nullptr, "ERROR:Engine/",
     "assertion failed: (mono_type_get_type (mono_field_get_type (lslStringValueField)) == MONO_TYPE_STRING)"},
    {"StaticValueFieldAbortsBeforeListingAnything", "static-field", kAborted, "", nullptr, "ERROR:Engine/",
     "assertion failed: ((mono_field_get_flags (lslStringValueField) & MONO_FIELD_ATTR_STATIC) == 0)"},
    // Generic types are refused whatever they hold: instances, definitions and types nested
    // in them alike.
    {"GenericInstanceAbortsBeforeListingAnything", "generic-instance", kAborted, "", nullptr, "ERROR:Engine/",
     "assertion failed: (!lslStringRefType.IsGenericType)"},
    {"GenericDefinitionAbortsBeforeListingAnything", "generic-definition", kAborted, "", nullptr, "ERROR:Engine/",
     "assertion failed: (!lslStringRefType.IsGenericType)"},
    {"TypeNestedInAGenericTypeAbortsBeforeListingAnything", "nested-in-generic", kAborted, "", nullptr, "ERROR:Engine/",
     "assertion failed: (!lslStringRefType.IsGenericType)"},
    {"NullTypeThroughThePublicBindingAbortsBeforeListingAnything", "null-type-public", kAborted, "", nullptr,
     "ERROR:Engine/", "assertion failed: (lslStringRefType != NULL)"},
    {"NullTypeThroughTheRawBindingAbortsBeforeListingAnything", "null-type-raw", kAborted, "", nullptr, "ERROR:Engine/",
     "assertion failed: (lslStringRefType != NULL)"},
    // Wherever an assembly keeps the type, the domain that binds it splits with the bound
    // class itself, through both bindings (mono_class_from_name sees neither an emitted type
    // nor one in a netmodule).
    {"ATypeDefinedWithReflectionEmitSplits", "emitted-run", 0, METH ".ctor\n" NARGS "1\n",
     "list EmittedLSL:a EmittedLSL:b\n", nullptr, nullptr},
    {"ATypeOfACollectibleEmittedAssemblySplits", "emitted-run-and-collect", 0, METH ".ctor\n" NARGS "1\n",
     "list EmittedLSL:a EmittedLSL:b\n", nullptr, nullptr},
    {"ATypeOfAnAssemblyLoadedFromBytesSplits", "from-bytes", 0, METH ".ctor\n" NARGS "1\n",
     "list IslandLSL:a IslandLSL:b\n", nullptr, nullptr},
    {"ATypeInANetmoduleSplits", "netmodule", 0, METH ".ctor\n" NARGS "1\n", "list ModuleLSL:a ModuleLSL:b\n", nullptr,
     nullptr},
    // Another domain's own copy of such a type is found by name and split with, silently.
    {"ADomainsOwnEmittedCopySplitsWithItsOwnType", "emitted-copy", 0,
     METH ".ctor\n" NARGS "1\n" METH ".ctor\n" NARGS "1\n",
     "in a domain of its own: list StaticCtorFirst:a StaticCtorFirst:b\n", nullptr, nullptr},
    {"ADomainsOwnCopyOfAMultiModuleAssemblySplitsWithItsOwnType", "netmodule-copy", 0, METH ".ctor\n" NARGS "1\n",
     "in a domain of its own: list ModuleLSL:a ModuleLSL:b\n", nullptr, nullptr},
    // A static method named .ctor (IL, not C#) is listed with its parameter count like any
    // other and never taken for the constructor.
    {"AStaticConstructorListedFirstIsPassedOver", "static-ctor-first", 0,
     METH ".ctor\n" NARGS "1\n" METH ".ctor\n" NARGS "1\n", "list StaticCtorFirst:a StaticCtorFirst:b\n", nullptr,
     nullptr},
    {"AStaticConstructorAloneIsNoConstructor", "static-ctor-alone", kAborted, METH ".ctor\n" NARGS "1\n", nullptr,
     "ERROR:Engine/", "assertion failed: (lslStringCtorString != NULL)"},
    {"AFieldOverM_stringAbortsBeforeListingAnything", "overlapped-field", kAborted, "", nullptr, "ERROR:Engine/",
     "assertion failed: (!IsOverlapped (lslStringClass, lslStringValueField))"},
    {"AByRefLikeTypeAbortsBeforeListingAnything", "ref-struct", kAborted, "", nullptr, "ERROR:Engine/",
     "assertion failed: (!lslStringRefType.IsByRefLike)"},
    {"AClassAbortsBeforeListingAnything", "class-type", kAborted, "", nullptr, "ERROR:Engine/",
     "assertion failed: (mono_class_is_valuetype (lslStringClass))"},
    {"SplitBeforeInitialisationReturnsInvalidOperation", "split-before-init", 1, nullptr,
     "exception System.InvalidOperationException: ParseString2List called before QVKHelperInitialize (no result)\n",
     nullptr, nullptr},
};

#undef METH
#undef NARGS

class Initialize : public testing::TestWithParam<ProbeCase>
{
};

TEST_P(Initialize, InAProcessOfItsOwn)
{
    const ProbeCase &c = GetParam();
    const harness::ProcessResult r = harness::RunProcess({QVK_PROBE, c.probe});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.listing != nullptr && *c.listing == '\0') {
        EXPECT_EQ(r.out.find("QVKHelperInitialize*:"), std::string::npos) << r.out;
    } else if (c.listing != nullptr) {
        EXPECT_EQ(ListingOf(r.out), c.listing) << r.out;
    }
    if (c.printed != nullptr) {
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
    }
    if (c.reportedAt != nullptr) {
        EXPECT_NE(r.err.find(c.reportedAt), std::string::npos) << r.err;
    }
    if (c.assertion != nullptr) {
        EXPECT_NE(r.err.find(c.assertion), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Probes, Initialize, testing::ValuesIn(kProbes),
                         [](const testing::TestParamInfo<ProbeCase> &info) { return std::string(info.param.name); });

}  // namespace
