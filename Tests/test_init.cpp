// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// Binding the LSL string type: the method listing, which constructor is cached, the fatal
// cases, and a split before any binding; one table of probes, each run in a process of
// its own (qvk_probe CASE, Tests/fixtures/Probe.cs), and one of the types that break the
// contract, whose set (Tests/fixtures/BrokenTypes.cs) says what the library must say of each.
#include <string.h>

#include <algorithm>
#include <string>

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
    // A type of the broken set whose condition the report names instead (the set's text).
    const char *assertionOf = nullptr;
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
    // The constructor kept from the first call belongs to another type: running it on
    // the new type's boxes would corrupt them, so the second call fails instead.
    {"RebindingToATypeWithoutStringConstructorDoesNotKeepTheOldOne", "rebind-without-ctor", kAborted, nullptr,
     "result 0\n", "ERROR:Engine/", nullptr, "constructor-lookalikes"},
    // The island type was bound in a domain that is gone, and its assembly with it: the
    // type without a string constructor fails on its own account, nothing of the old one
    // kept (scripts/valgrind.sh runs this under memcheck, where a read of the old type's
    // freed metadata would show).
    {"RebindingAfterTheBoundAssemblyWasUnloadedChecksOnlyTheNewType", "reinit-after-unload", kAborted, nullptr,
     "island bound: 0, split: a b\n", "ERROR:Engine/", nullptr, "object-constructor"},
    // A shadow-copied domain looks its own copy of the type up and checks it without
    // printing: the listing is the one QVKHelperInitialize printed.
    {"ListsOnceWhateverDomainsSplitWithTheirOwnCopies", "copy-domain-split", 0, METH ".ctor\n" NARGS "1\n",
     "copy of its own: list LSL_String:a LSL_String:b (own)\n", nullptr, nullptr},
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
    {"SplitBeforeInitialisationReturnsInvalidOperation", "split-before-init", 1, nullptr,
     "exception System.InvalidOperationException: ParseString2List called before QVKHelperInitialize (no result)\n",
     nullptr, nullptr},
};

#undef METH
#undef NARGS

class Initialize : public testing::TestWithParam<ProbeCase>
{
};

// A text of the broken set, by `method` (Tests/fixtures/BrokenTypes.cs) of the type `name`.
std::string SetText(const char *method, const char *name)
{
    harness::GcUnsafe unsafe;
    void *args[] = {harness::NewString(std::u16string(name, name + strlen(name)))};
    auto *text = (MonoString *)harness::Invoke(method, args);
    return text == nullptr ? "(none)" : qvkhost::ToUtf8(text);
}

std::string AssertionOf(const char *name)
{
    return "assertion failed: (" + SetText("QVKTest.Broken.BrokenTypes:LibrarySays(string)", name) + ")";
}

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
    if (c.assertionOf != nullptr) {
        EXPECT_NE(r.err.find(AssertionOf(c.assertionOf)), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Probes, Initialize, testing::ValuesIn(kProbes),
                         [](const testing::TestParamInfo<ProbeCase> &info) { return std::string(info.param.name); });

// ---- Types that break the contract ----
//
// Each type of the set (Tests/fixtures/BrokenTypes.cs), which the kit's Initialize refuses
// too: the call that binds it ends the process with the library's own assertion, the one
// the set names, reported against the source file relative to the top of the tree (whatever
// directory the library was built in), after the listing the set gives (none, for a breach
// that shows before the walk); never a later split, but for the one breach that shows in no
// metadata (each probe splits once after a successful initialisation, to show what slipped
// past). A type the set names no assertion for, the library binds, and splits with.
const char *const kBrokenTypes[] = {
    "class",
    "generic-instance",
    "generic-definition",
    "nested-in-generic-instance",
    "nested-in-generic-definition",
    "ref-struct",
    "own-byref-like-attribute",
    "no-field",
    "enum",
    "static-field",
    "object-field",
    "int-field",
    "field-over-m_string",
    "field-reaching-over-m_string",
    "object-constructor",
    "ref-string-constructor",
    "static-constructor-alone",
    "constructor-lookalikes",
    "copying-constructor",
};

class BrokenType : public testing::TestWithParam<const char *>
{
};

TEST_P(BrokenType, BoundInAProcessOfItsOwn)
{
    const std::string listing = SetText("QVKTest.Broken.BrokenTypes:ListingOf(string)", GetParam());
    const bool binds = SetText("QVKTest.Broken.BrokenTypes:LibrarySays(string)", GetParam()).empty();
    const harness::ProcessResult r = harness::RunProcess({QVK_PROBE, std::string("broken:") + GetParam()});
    EXPECT_EQ(ListingOf(r.out), listing) << r.out;
    if (binds) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("result 0\nlist "), std::string::npos) << r.out;
        return;
    }
    EXPECT_EQ(r.status, kAborted) << r.out << r.err;
    EXPECT_NE(r.err.find("ERROR:Engine/internal/"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(AssertionOf(GetParam())), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Set, BrokenType, testing::ValuesIn(kBrokenTypes),
                         [](const testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The table above takes the whole set, in its order.
TEST(BrokenTypes, EveryTypeOfTheSetHasAProbe)
{
    // Appended piece by piece: GCC 12's -Wrestrict at -O3 takes `"" + std::string` for an
    // overlapping copy.
    std::string names;
    for (const char *name : kBrokenTypes) {
        if (!names.empty()) {
            names += ' ';
        }
        names += name;
    }
    harness::GcUnsafe unsafe;
    auto *set = (MonoString *)harness::Invoke("QVKTest.Broken.BrokenTypes:Names()", nullptr);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(harness::Utf8(harness::Text(set)), names);
}

}  // namespace
