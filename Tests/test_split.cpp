// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The splitter's results through both managed bindings: a table of the rules, a
// differential test against the model, constructor failures and misuse.
#include <dlfcn.h>

#include <random>

#include <gtest/gtest.h>
#include <mono/metadata/class.h>
#include <mono/metadata/exception.h>

#include "harness.h"
#include "qvkhelpers.h"

namespace
{

using harness::Kind;
using harness::ListItem;
using model::Element;

ListItem L(const std::u16string &text)
{
    return {Kind::Lsl, text};
}
Element P(const std::u16string &text)
{
    return {text, -1};
}
Element S(int index, const std::u16string &text)
{
    return {text, index};
}

struct Case {
    const char *name;
    std::u16string subject;
    std::vector<ListItem> separators, spacers;
    int keepNulls;
    std::vector<Element> expected;
};

const std::vector<Case> &Table()
{
    static const std::vector<Case> table = {
        {"empty subject", u"", {L(u",")}, {}, 0, {}},
        {"empty subject keeping nulls", u"", {L(u",")}, {L(u"+")}, 1, {}},
        {"one separator", u"a,b", {L(u",")}, {}, 0, {P(u"a"), P(u"b")}},
        {"empty pieces dropped", u",a,,b,", {L(u",")}, {}, 0, {P(u"a"), P(u"b")}},
        {"empty pieces kept, none after the last", u",a,,b,", {L(u",")}, {}, 1, {P(u""), P(u"a"), P(u""), P(u"b")}},
        {"only separators, kept", u",,,", {L(u",")}, {}, 1, {P(u""), P(u""), P(u"")}},
        {"spacer kept", u"a+b", {}, {L(u"+")}, 0, {P(u"a"), S(0, u"+"), P(u"b")}},
        {"leading spacer keeping nulls", u"+a", {}, {L(u"+")}, 1, {P(u""), S(0, u"+"), P(u"a")}},
        {"lone spacer fills both slots", u"+", {}, {L(u"+")}, 1, {P(u""), S(0, u"+")}},
        {"separator beats the same spacer", u"a,b", {L(u",")}, {L(u",")}, 0, {P(u"a"), P(u"b")}},
        {"separator beats a longer spacer", u"a<=b", {L(u"<")}, {L(u"<=")}, 0, {P(u"a"), P(u"=b")}},
        {"first listed wins, not longest", u"xaby", {L(u"a"), L(u"ab")}, {}, 0, {P(u"x"), P(u"by")}},
        {"longer listed first wins", u"xaby", {L(u"ab"), L(u"a")}, {}, 0, {P(u"x"), P(u"y")}},
        {"matches never overlap", u"aaa", {L(u"aa")}, {}, 0, {P(u"a")}},
        {"matches never overlap, kept", u"aaa", {L(u"aa")}, {}, 1, {P(u""), P(u"a")}},
        {"delimiter longer than what is left", u"ab", {L(u"abc")}, {}, 0, {P(u"ab")}},
        {"whole subject is a separator", u"ab", {L(u"ab")}, {}, 0, {}},
        {"whole subject is a separator, kept", u"ab", {L(u"ab")}, {}, 1, {P(u"")}},
        {"lone surrogate splits a pair", u"x\xD83D\xDE00y", {L(u"\xDE00")}, {}, 0, {P(u"x\xD83D"), P(u"y")}},
        {"keepNulls 2", u",a", {L(u",")}, {}, 2, {P(u""), P(u"a")}},
        {"keepNulls -1", u",a", {L(u",")}, {}, -1, {P(u""), P(u"a")}},
        {"keepNulls 256", u",a", {L(u",")}, {}, 256, {P(u""), P(u"a")}},
        {"junk elements are ignored",
         u"a,b;c",
         {L(u""),
          {Kind::LslNullString, u""},
          {Kind::BoxedInt, u""},
          {Kind::BareString, u","},
          {Kind::Null, u""},
          L(u";")},
         {{Kind::Null, u""}, {Kind::BareString, u"b"}},
         0,
         {P(u"a,b"), P(u"c")}},
        {"the example", u"a,b+c", {L(u",")}, {L(u"+")}, 0, {P(u"a"), P(u"b"), S(0, u"+"), P(u"c")}},
        {"first of equal spacers is stored", u"a+b", {}, {L(u"+"), L(u"+")}, 0, {P(u"a"), S(0, u"+"), P(u"b")}},
        {"case-sensitive, no normalisation",
         u"aAa\u00e9e\u0301",
         {L(u"A"), L(u"e\u0301")},
         {},
         0,
         {P(u"a"), P(u"a\u00e9")}},
    };
    return table;
}

class Split : public testing::TestWithParam<harness::Mode>
{
  protected:
    void SetUp() override { ASSERT_EQ(harness::Initialize(harness::kRaw, harness::LslStringClass()), 0); }

    // Splits through the binding and reads the result back; "" or what went wrong.
    std::string Check(const std::u16string &subject, const std::vector<ListItem> &separators,
                      const std::vector<ListItem> &spacers, int keepNulls, const std::vector<Element> &expected)
    {
        harness::GcUnsafe unsafe;
        MonoArray *seps = harness::NewList(separators);
        MonoArray *spas = harness::NewList(spacers);
        MonoObject *outcome = harness::SplitOutcome(GetParam(), harness::NewString(subject), seps, spas, keepNulls);
        if (outcome == nullptr || harness::IsException(outcome)) {
            return "returned " + harness::Describe(outcome);
        }
        const std::vector<Element> got = harness::ReadResult((MonoArray *)outcome, spas);
        return got == expected ? "" : "got " + harness::Show(got) + ", expected " + harness::Show(expected);
    }
};

TEST_P(Split, FollowsEveryRuleOfTheTable)
{
    for (const Case &c : Table()) {
        // The model must agree with the table too: it is the oracle of the random tests.
        EXPECT_EQ(model::Split(c.subject, harness::ModelList(c.separators), harness::ModelList(c.spacers), c.keepNulls),
                  c.expected)
            << "model, case: " << c.name;
        EXPECT_EQ(Check(c.subject, c.separators, c.spacers, c.keepNulls, c.expected), "") << "case: " << c.name;
    }
}

// Random cases on a small alphabet, so that delimiters really match, with junk list
// elements, surrogate halves and odd keepNulls values; the first mismatch is printed.
TEST_P(Split, AgreesWithTheModelOnRandomCases)
{
    std::mt19937 rng(20261220 + GetParam());
    const std::u16string alphabet = u"ab,+\xD83D\xDE00";
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    auto text = [&](int maxLen) {
        std::u16string s;
        for (int n = pick(maxLen + 1); n > 0; --n) {
            s += alphabet[pick((int)alphabet.size())];
        }
        return s;
    };
    auto list = [&]() {
        std::vector<ListItem> items;
        for (int n = pick(4); n > 0; --n) {
            const int kind = pick(10);
            items.push_back(kind < 6   ? L(text(3))
                            : kind < 7 ? ListItem{Kind::LslNullString, u""}
                            : kind < 8 ? ListItem{Kind::BoxedInt, u""}
                            : kind < 9 ? ListItem{Kind::BareString, text(2)}
                                       : ListItem{Kind::Null, u""});
        }
        return items;
    };
    const int keeps[] = {0, 0, 1, 2, -1, 256};
    for (int i = 0; i < 4000; ++i) {
        const std::u16string subject = text(14);
        const std::vector<ListItem> separators = list(), spacers = list();
        const int keepNulls = keeps[pick(6)];
        const auto expected =
            model::Split(subject, harness::ModelList(separators), harness::ModelList(spacers), keepNulls);
        const std::string problem = Check(subject, separators, spacers, keepNulls, expected);
        if (!problem.empty()) {
            // Appended piece by piece: GCC 12 at -O3 takes "literal" + std::string for an
            // overlapping copy (-Wrestrict).
            auto show = [](const std::vector<ListItem> &items) {
                std::string out;
                for (const ListItem &it : items) {
                    out += '\'';
                    out += harness::Utf8(it.text);
                    out += "'/";
                    out += std::to_string((int)it.kind);
                    out += ' ';
                }
                return out;
            };
            FAIL() << "case " << i << ": subject '" << harness::Utf8(subject) << "' separators [" << show(separators)
                   << "] spacers [" << show(spacers) << "] keepNulls " << keepNulls << ": " << problem;
        }
    }
}

TEST_P(Split, ConstructorExceptionComesBackAsThatVeryObject)
{
    MonoClass *throwing = harness::Class("QVKTest", "ThrowingCtor");
    ASSERT_EQ(harness::Initialize(harness::kRaw, throwing), 0);
    harness::GcUnsafe unsafe;
    MonoArray *seps = harness::NewList({L(u",")}, throwing);
    MonoObject *outcome =
        harness::SplitOutcome(GetParam(), harness::NewString(u"a,boom,c"), seps, harness::NewList({}), 0);
    MonoObject *thrown = nullptr;
    mono_field_static_get_value(mono_class_vtable(harness::Domain(), throwing),
                                mono_class_get_field_from_name(throwing, "lastThrown"), &thrown);
    ASSERT_NE(thrown, nullptr);
    // SplitOutcome also fails when a result array came back beside the exception.
    EXPECT_EQ(outcome, thrown) << harness::Describe(outcome);
}

TEST_P(Split, NullArgumentsReturnArgumentNullAndNoResult)
{
    harness::GcUnsafe unsafe;
    MonoArray *list = harness::NewList({L(u",")});
    MonoString *subject = harness::NewString(u"a,b");
    const struct {
        const char *param;
        MonoString *subject;
        MonoArray *separators, *spacers;
    } cases[] = {
        {"str", nullptr, list, list}, {"separators", subject, nullptr, list}, {"spacers", subject, list, nullptr}};
    for (const auto &c : cases) {
        MonoObject *outcome = harness::SplitOutcome(GetParam(), c.subject, c.separators, c.spacers, 0);
        ASSERT_TRUE(harness::IsException(outcome)) << c.param;
        EXPECT_NE(harness::Describe(outcome).find("System.ArgumentNullException"), std::string::npos);
        EXPECT_NE(harness::Describe(outcome).find(c.param), std::string::npos) << harness::Describe(outcome);
    }
}

// More usable delimiters than the per-call snapshot holds: the lists are scanned directly.
TEST_P(Split, ManyDelimitersGiveTheSameResults)
{
    std::vector<ListItem> separators, spacers;
    for (int i = 0; i < 200; ++i) {
        separators.push_back(L(std::u16string{u's', (char16_t)(u'A' + i % 26), (char16_t)i}));
        spacers.push_back(L(std::u16string{u'p', (char16_t)i}));
    }
    separators.push_back({Kind::Null, u""});
    separators.push_back(L(u","));
    spacers.push_back(L(u"+"));
    std::u16string subject;
    for (int i = 0; i < 400; ++i) {  // more matches than the counting pass records
        subject += i % 3 == 0 ? u"a," : i % 3 == 1 ? u"+b" : u",,p\x05";
    }
    for (int keepNulls : {0, 1}) {
        const auto expected =
            model::Split(subject, harness::ModelList(separators), harness::ModelList(spacers), keepNulls);
        EXPECT_EQ(Check(subject, separators, spacers, keepNulls, expected), "") << "keepNulls " << keepNulls;
    }
}

// A constructor that changes the lists mid-call changes nothing of that call: the pieces'
// constructors run only once the scan is over (the one-pass boxing), so the result is the
// split of the lists as they were passed, and the call cannot overrun its exact-size result.
// Without the boxing pass (reliances 6 to 8, the public-API build), each piece's constructor
// runs as the storing pass makes it: the call sees the lists change under it and refuses,
// with no result, rather than overrun.
TEST_P(Split, ListsChangedByTheConstructorDoNotChangeThatCall)
{
    MonoClass *mutating = harness::Class("QVKTest", "MutatingCtor");
    ASSERT_EQ(harness::Initialize(harness::kRaw, mutating), 0);
    std::vector<ListItem> separators = {L(u"#"), L(u";")};
    for (int i = 0; i < 300; ++i) {  // past the snapshot: the lists themselves are scanned
        separators.push_back(L(std::u16string{u'x', (char16_t)(0x100 + i)}));
    }
    std::u16string subject;
    for (int i = 0; i < 300; ++i) {  // past the recorded matches: the tail is scanned again
        subject += u"a;";
    }
    subject += u"b,c";
    harness::GcUnsafe unsafe;
    MonoArray *seps = harness::NewList(separators, mutating);
    MonoClassField *list = mono_class_get_field_from_name(mutating, "list");
    MonoVTable *vtable = mono_class_vtable(harness::Domain(), mutating);
    mono_field_static_set_value(vtable, list, seps);
    MonoObject *outcome = harness::SplitOutcome(GetParam(), harness::NewString(subject), seps, harness::NewList({}), 0);
    MonoObject *left = nullptr;
    mono_field_static_get_value(vtable, list, &left);
    EXPECT_EQ(left, nullptr) << "the constructor did not run";
    if (harness::kPublicApiOnly) {
        EXPECT_NE(harness::Describe(outcome).find("the delimiter lists changed during the call"), std::string::npos)
            << harness::Describe(outcome);
        return;
    }
    ASSERT_FALSE(harness::IsException(outcome)) << harness::Describe(outcome);
    MonoArray *result = (MonoArray *)outcome;
    ASSERT_EQ(mono_array_length(result), 301u);
    MonoString *last = nullptr;
    mono_field_get_value(mono_array_get(result, MonoObject *, 300),
                         mono_class_get_field_from_name(mutating, "m_string"), &last);
    EXPECT_EQ(harness::Utf8(harness::Text(last)), "b,c");
}

INSTANTIATE_TEST_SUITE_P(Bindings, Split, testing::Values(harness::kPublic, harness::kRaw), harness::BindingName);

// A native caller can pass a null out-parameter, which managed code cannot.
TEST(SplitMisuse, NullOutParameterReturnsArgumentNull)
{
    ASSERT_EQ(harness::Initialize(harness::kRaw, harness::LslStringClass()), 0);
    void *library = dlopen(QVK_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    auto split = (decltype(&ParseString2List))dlsym(library, "ParseString2List");
    ASSERT_NE(split, nullptr);
    harness::GcUnsafe unsafe;
    MonoArray *list = harness::NewList({L(u",")});
    MonoException *e = split(nullptr, harness::NewString(u"a,b"), list, list, 0, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(harness::Describe((MonoObject *)e).find("ArgumentNullException"), std::string::npos);
    EXPECT_NE(harness::Describe((MonoObject *)e).find("outArray"), std::string::npos);
}

}  // namespace

// An entry point skips the GC-unsafe region on a thread that is GC-unsafe already (the raw
// binding) and enters it on one that is GC-safe (the public binding), on whichever
// collector: the empty subject's path and a split that makes pieces alike. A build that
// leaves the thread's state untried (reliance 2) enters it on both. Only the library's test
// build counts them (Domains.TestBuild runs this against it).
class GcUnsafeRegion : public testing::TestWithParam<harness::Mode>
{
};

TEST_P(GcUnsafeRegion, EnteredOnlyByCallersThatAreGcSafe)
{
    if (harness::RegionsEntered() < 0) {
        GTEST_SKIP() << "needs the library's test build";
    }
    ASSERT_EQ(harness::Initialize(GetParam(), harness::LslStringClass()), 0);
    harness::GcUnsafe unsafe;
    MonoArray *seps = harness::NewList({L(u",")});
    MonoArray *spacers = harness::NewList({});
    constexpr int kSplits = 10;
    const int32_t before = harness::RegionsEntered();
    for (int i = 0; i < kSplits; ++i) {
        MonoObject *outcome =
            harness::SplitOutcome(GetParam(), harness::NewString(i % 2 == 0 ? u"" : u"a,b"), seps, spacers, 0);
        ASSERT_FALSE(harness::IsException(outcome)) << harness::Describe(outcome);
    }
    const bool stateRead = harness::LeavesUntried(2) == 0;
    EXPECT_EQ(harness::RegionsEntered() - before, GetParam() == harness::kPublic || !stateRead ? kSplits : 0);
}

INSTANTIATE_TEST_SUITE_P(Bindings, GcUnsafeRegion, testing::Values(harness::kPublic, harness::kRaw),
                         harness::BindingName);
