// Binding the LSL string type: the method listing, which constructor is cached, and the
// fatal cases, each run in a process of its own.
#include <gtest/gtest.h>

#include "harness.h"

namespace
{

using harness::RunProcess;

constexpr const char *kMeth = "QVKHelperInitialize*: LSL_String meth ";
constexpr const char *kNargs = "QVKHelperInitialize*:   nargs ";

std::string Probe(const char *name, harness::ProcessResult *r)
{
    *r = RunProcess({QVK_PROBE, name});
    return r->out;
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

TEST(Initialize, ListsMethodsUntilTheFirstStringConstructorAndReturnsZero)
{
    harness::ProcessResult r;
    const std::string out = Probe("ordered-ctors", &r);
    EXPECT_EQ(r.status, 0) << r.err;
    // .cctor is not ".ctor"; .ctor(double) has one parameter of the wrong class;
    // .ctor(string) wins and ends the walk, so .ctor(int) is never listed.
    EXPECT_EQ(ListingOf(out), std::string(kMeth) + ".cctor\n" + kMeth + ".ctor\n" + kNargs + "1\n" + kMeth + ".ctor\n" +
                                  kNargs + "1\n");
    EXPECT_NE(out.find("result 0\n"), std::string::npos) << out;
}

TEST(Initialize, CachesTheStringConstructorNotTheOthers)
{
    harness::ProcessResult r;
    const std::string out = Probe("ordered-ctors-split", &r);
    EXPECT_EQ(r.status, 0) << r.err;
    // The pieces are boxes of the bound type, made by the string constructor.
    EXPECT_NE(out.find("list OrderedCtors:a OrderedCtors:b\n"), std::string::npos) << out;
}

TEST(Initialize, PassesOverAConstructorWithTwoParameters)
{
    harness::ProcessResult r;
    const std::string out = Probe("two-args-first", &r);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ListingOf(out), std::string(kMeth) + ".ctor\n" + kNargs + "2\n" + kMeth + ".ctor\n" + kNargs + "1\n");
}

TEST(InitializeFatal, TypeWithoutTheFieldAbortsBeforeListingAnything)
{
    harness::ProcessResult r;
    const std::string out = Probe("no-field", &r);
    EXPECT_EQ(r.status, 134) << out << r.err;  // SIGABRT
    EXPECT_NE(r.err.find("assertion failed: (lslStringValueField != NULL)"), std::string::npos) << r.err;
    // The report names the source file relative to the top of the tree, whatever
    // directory the library was built in.
    EXPECT_NE(r.err.find("ERROR:Engine/internal/binding.h:"), std::string::npos) << r.err;
    EXPECT_EQ(out.find("QVKHelperInitialize*:"), std::string::npos) << out;
}

TEST(InitializeFatal, LookalikeNamesAreListedButNotTakenThenTheWalkFails)
{
    harness::ProcessResult r;
    const std::string out = Probe("ctor-lookalikes", &r);
    EXPECT_EQ(r.status, 134) << out << r.err;
    // Neither name is exactly ".ctor", so neither gets a parameter-count line.
    EXPECT_EQ(ListingOf(out), std::string(kMeth) + ".ctor2\n" + kMeth + "ctor\n");
    EXPECT_NE(r.err.find("assertion failed: (lslStringCtorString != NULL)"), std::string::npos) << r.err;
}

TEST(InitializeFatal, AConstructorTakingAStringByReferenceIsListedButNotTaken)
{
    // Its one parameter is of the string class, but the constructor would be handed the
    // string where it reads a reference to one.
    harness::ProcessResult r;
    const std::string out = Probe("ref-string-ctor", &r);
    EXPECT_EQ(r.status, 134) << out << r.err;
    EXPECT_EQ(ListingOf(out), std::string(kMeth) + ".ctor\n" + kNargs + "1\n");
    EXPECT_NE(r.err.find("assertion failed: (lslStringCtorString != NULL)"), std::string::npos) << r.err;
}

TEST(InitializeFatal, RebindingToATypeWithoutStringConstructorDoesNotKeepTheOldOne)
{
    // The constructor kept from the first call belongs to another type: running it on
    // the new type's boxes would corrupt them, so the second call fails instead.
    harness::ProcessResult r;
    const std::string out = Probe("rebind-without-ctor", &r);
    EXPECT_EQ(r.status, 134) << out << r.err;
    EXPECT_NE(out.find("result 0\n"), std::string::npos) << out;
    EXPECT_NE(r.err.find("assertion failed: (lslStringCtorString != NULL)"), std::string::npos) << r.err;
}

TEST(InitializeFatal, RebindingAfterTheBoundAssemblyWasUnloadedChecksOnlyTheNewType)
{
    // The island type was bound in a domain that is gone, and its assembly with it: the
    // type without a string constructor fails on its own account, nothing of the old one
    // kept (scripts/valgrind.sh runs this under memcheck, where a read of the old type's
    // freed metadata would show).
    harness::ProcessResult r;
    const std::string out = Probe("reinit-after-unload", &r);
    EXPECT_EQ(r.status, 134) << out << r.err;
    EXPECT_NE(out.find("island bound: 0, split: a b\n"), std::string::npos) << out;
    EXPECT_NE(r.err.find("assertion failed: (lslStringCtorString != NULL)"), std::string::npos) << r.err;
}

TEST(Initialize, ListsOnceWhateverDomainsSplitWithTheirOwnCopies)
{
    // A shadow-copied domain looks its own copy of the type up and checks it without
    // printing: the listing is the one QVKHelperInitialize printed.
    harness::ProcessResult r;
    const std::string out = Probe("copy-domain-split", &r);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ListingOf(out), std::string(kMeth) + ".ctor\n" + kNargs + "1\n");
    EXPECT_NE(out.find("copy of its own: list LSL_String:a LSL_String:b (own)\n"), std::string::npos) << out;
}

TEST(InitializeFatal, ConstructorThatDoesNotStoreItsArgumentIsABrokenContract)
{
    harness::ProcessResult r;
    const std::string out = Probe("copying-ctor", &r);
    EXPECT_EQ(r.status, 134) << out << r.err;
    EXPECT_NE(r.err.find("assertion failed: (BoxedLSLString2SysString (lslString) == sysString)"), std::string::npos)
        << r.err;
}

// A type the host got wrong is caught by the call that binds it, with the library's own
// assertion naming the condition, before the walk lists anything; never by a later split
// (each probe splits once after a successful initialisation, to show what slipped past).
struct TypeError {
    const char *probe;
    const char *assertion;
};

void PrintTo(const TypeError &e, std::ostream *os)
{
    *os << e.probe;
}

class InitializeFatalTypeError : public testing::TestWithParam<TypeError>
{
};

TEST_P(InitializeFatalTypeError, AbortsBeforeListingAnything)
{
    harness::ProcessResult r;
    const std::string out = Probe(GetParam().probe, &r);
    EXPECT_EQ(r.status, 134) << out << r.err;
    EXPECT_NE(r.err.find("ERROR:Engine/"), std::string::npos) << r.err;  // the library's own report
    EXPECT_NE(r.err.find(GetParam().assertion), std::string::npos) << r.err;
    EXPECT_EQ(ListingOf(out), "") << out;
}

INSTANTIATE_TEST_SUITE_P(
    HostTypes, InitializeFatalTypeError,
    testing::Values(
        TypeError{
            "int-field",
            "assertion failed: (mono_type_get_type (mono_field_get_type (lslStringValueField)) == MONO_TYPE_STRING)"},
        TypeError{"static-field",
                  "assertion failed: ((mono_field_get_flags (lslStringValueField) & MONO_FIELD_ATTR_STATIC) == 0)"},
        // Generic types: refused whatever they hold, instances, definitions and types nested
        // in them alike.
        TypeError{"generic-instance", "assertion failed: (!lslStringRefType.IsGenericType)"},
        TypeError{"generic-definition", "assertion failed: (!lslStringRefType.IsGenericType)"},
        TypeError{"nested-in-generic", "assertion failed: (!lslStringRefType.IsGenericType)"},
        TypeError{"null-type-public", "assertion failed: (lslStringRefType != NULL)"},
        TypeError{"null-type-raw", "assertion failed: (lslStringRefType != NULL)"}),
    [](const testing::TestParamInfo<TypeError> &info) {
        std::string name;
        for (const char *c = info.param.probe; *c != '\0'; ++c) {
            name += *c == '-' ? '_' : *c;
        }
        return name;
    });

TEST(SplitMisuse, BeforeInitialisationReturnsInvalidOperation)
{
    harness::ProcessResult r;
    const std::string out = Probe("split-before-init", &r);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(out.find("exception System.InvalidOperationException: ParseString2List called before "
                       "QVKHelperInitialize (no result)"),
              std::string::npos)
        << out;
}

}  // namespace
