// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// Exhaustive small cases through the real library and both bindings, against the model:
// every subject of length 0 to 6 over {a, b, c} (1,093 subjects) under every delimiter
// configuration of up to 3 entries in all, each entry one of the 12 strings of length 1
// or 2 over the same alphabet, with keepNulls 0 and 1. Separators only, spacers only and
// both lists together are separate tests, so that they run in parallel.
//
// One managed call per configuration splits all the subjects (see Sweep.cs) and encodes
// the results; the expected encoding comes from the model.
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/object.h>

#include "harness.h"
#include "qvkhost.h"

namespace
{

using harness::Kind;
using harness::ListItem;

constexpr char16_t kSymbols[] = {u'a', u'b', u'c'};
constexpr int kMaxSubject = 6;
constexpr int kMaxEntries = 3;

std::vector<std::u16string> Words(int minLen, int maxLen)
{
    std::vector<std::u16string> out;
    std::vector<std::u16string> level = {u""};
    for (int len = 0; len <= maxLen; ++len) {
        if (len >= minLen) {
            out.insert(out.end(), level.begin(), level.end());
        }
        std::vector<std::u16string> next;
        for (const std::u16string &w : level) {
            for (char16_t c : kSymbols) {
                next.push_back(w + c);
            }
        }
        level = next;
    }
    return out;
}

// Every ordered list of `n` delimiters, repeats allowed (a repeat must lose to the first).
std::vector<std::vector<std::u16string>> AllLists(int n)
{
    const std::vector<std::u16string> delimiters = Words(1, 2);
    std::vector<std::vector<std::u16string>> lists = {{}};
    for (int i = 0; i < n; ++i) {
        std::vector<std::vector<std::u16string>> longer;
        for (const auto &l : lists) {
            for (const std::u16string &d : delimiters) {
                longer.push_back(l);
                longer.back().push_back(d);
            }
        }
        lists = longer;
    }
    return lists;
}

std::string Encode(const std::vector<model::Element> &elements)
{
    std::string out;
    for (const model::Element &e : elements) {
        out += e.spacer >= 0 ? 's' : 'p';
        out += e.spacer >= 0 ? std::to_string(e.spacer) : harness::Utf8(e.text);
        out += ';';
    }
    return out + "\n";
}

std::string Show(const std::vector<std::u16string> &list)
{
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        out += (i ? ", '" : "'") + harness::Utf8(list[i]) + "'";
    }
    return out + "]";
}

enum class Lists { SeparatorsOnly, SpacersOnly, Mixed };

struct SweepParam {
    Lists lists;
    int keepNulls;
};

// Names the case in test listings instead of its bytes.
void PrintTo(const SweepParam &p, std::ostream *os)
{
    *os << (p.lists == Lists::SeparatorsOnly ? "separators only"
            : p.lists == Lists::SpacersOnly  ? "spacers only"
                                             : "mixed")
        << ", keepNulls " << p.keepNulls;
}

class Sweep : public testing::TestWithParam<SweepParam>
{
  protected:
    void SetUp() override { ASSERT_EQ(harness::Initialize(harness::kRaw, harness::LslStringClass()), 0); }
};

TEST_P(Sweep, EverySmallCaseAgreesWithTheModel)
{
    const std::vector<std::u16string> subjects = Words(0, kMaxSubject);
    ASSERT_EQ(subjects.size(), 1093u);

    // Every (separators, spacers) pair of this test's kind with at most kMaxEntries in all.
    std::vector<std::pair<std::vector<std::u16string>, std::vector<std::u16string>>> configs;
    for (int nSep = 0; nSep <= kMaxEntries; ++nSep) {
        for (int nSpa = 0; nSep + nSpa <= kMaxEntries; ++nSpa) {
            const bool wanted = GetParam().lists == Lists::SeparatorsOnly ? nSep > 0 && nSpa == 0
                                : GetParam().lists == Lists::SpacersOnly  ? nSep == 0 && nSpa > 0
                                                                          : nSep > 0 && nSpa > 0;
            if (!wanted) {
                continue;
            }
            for (const auto &seps : AllLists(nSep)) {
                for (const auto &spas : AllLists(nSpa)) {
                    configs.emplace_back(seps, spas);
                }
            }
        }
    }

    harness::GcUnsafe unsafe;
    MonoArray *subjectArray = mono_array_new(harness::Domain(), mono_get_string_class(), subjects.size());
    for (size_t i = 0; i < subjects.size(); ++i) {
        mono_array_setref(subjectArray, i, harness::NewString(subjects[i]));
    }
    int keepNulls = GetParam().keepNulls;
    size_t checked = 0;
    for (size_t c = 0; c < configs.size(); ++c) {
        const auto &[seps, spas] = configs[c];
        std::vector<ListItem> sepItems, spaItems;
        std::vector<model::Item> sepModel, spaModel;
        for (const std::u16string &d : seps) {
            sepItems.push_back({Kind::Lsl, d});
            sepModel.emplace_back(d);
        }
        for (const std::u16string &d : spas) {
            spaItems.push_back({Kind::Lsl, d});
            spaModel.emplace_back(d);
        }
        int mode = (int)(c % 2);  // alternate the GC-safe and the raw binding
        void *args[] = {&mode, subjectArray, harness::NewList(sepItems), harness::NewList(spaItems), &keepNulls};
        MonoObject *got = harness::Invoke("QVKTest.Sweep:SplitAll(int,string[],object[],object[],int)", args);
        ASSERT_NE(got, nullptr);
        const std::string gotText = qvkhost::ToUtf8((MonoString *)got);

        // Compared line by line, so that a failure names the first subject that differs.
        size_t at = 0;
        for (const std::u16string &subject : subjects) {
            const std::string expected = Encode(model::Split(subject, sepModel, spaModel, keepNulls));
            if (gotText.compare(at, expected.size(), expected) != 0) {
                const size_t end = gotText.find('\n', at);
                FAIL() << "subject '" << harness::Utf8(subject) << "' separators " << Show(seps) << " spacers "
                       << Show(spas) << " keepNulls " << keepNulls << (mode ? " (raw)" : " (public)") << ": got "
                       << gotText.substr(at, end == std::string::npos ? end : end - at + 1) << " expected " << expected;
            }
            at += expected.size();
            ++checked;
        }
        ASSERT_EQ(at, gotText.size());
    }
    RecordProperty("splits", (int)checked);
}

INSTANTIATE_TEST_SUITE_P(Lists, Sweep,
                         testing::Values(SweepParam{Lists::SeparatorsOnly, 0}, SweepParam{Lists::SeparatorsOnly, 1},
                                         SweepParam{Lists::SpacersOnly, 0}, SweepParam{Lists::SpacersOnly, 1},
                                         SweepParam{Lists::Mixed, 0}, SweepParam{Lists::Mixed, 1}),
                         [](const testing::TestParamInfo<SweepParam> &info) {
                             const char *kind = info.param.lists == Lists::SeparatorsOnly ? "SeparatorsOnly"
                                                : info.param.lists == Lists::SpacersOnly  ? "SpacersOnly"
                                                                                          : "Mixed";
                             return std::string(kind) + "KeepNulls" + std::to_string(info.param.keepNulls);
                         });

// ---- Subjects of 7 to 70 units ----
//
// The sweep above stops at 6 units: short of every vector block, and of the lengths where
// a scan that takes a short subject in one pass (8 to 64 units, one or two distinct first
// units) has its edges. This one runs every length from 7 to 70 through both bindings
// against the model, under delimiter sets chosen for what such a scan can get wrong: a
// match at every position (block boundaries, the last units), a delimiter cut off by the
// end of the subject, overlapping and self-overlapping candidates, a match right after
// another, the first listed delimiter against a longer one, a separator against a spacer
// at one position, first units outside ASCII or U+0000, and backgrounds of units that
// share a byte with a first unit (which a scan that narrows units to bytes confuses).

struct LongCase {
    const char *name;
    std::vector<model::Item> separators, spacers;  // nullopt: a null element, which a split skips
};

// All but the last have one or two distinct first units; the last, with three, is a control.
const LongCase kLongCases[] = {
    {"OneUnit", {u"a"}, {}},
    {"TwoUnits", {u"ab"}, {}},
    {"SelfOverlappingPair", {u"aa"}, {}},
    {"SelfOverlappingTriple", {u"aba"}, {}},
    {"ShorterListedFirst", {u"a", u"ab"}, {}},
    {"LongerListedFirst", {u"ab", u"a"}, {}},
    {"SeventeenUnits", {u"abcabcabcabcabcab"}, {}},
    {"TwoFirstsOverlapping", {u"ab", u"ba"}, {}},
    {"SeparatorAndSpacer", {u"a"}, {u"b"}},
    {"SeparatorBeatsShorterSpacer", {u"ab"}, {u"a"}},
    {"SeparatorShadowsSpacer", {u"a"}, {u"ab"}},
    {"SameInBothLists", {u"a"}, {u"a"}},
    {"SpacerOnly", {}, {u"a"}},
    {"SpacerRepeated", {}, {u"ab", u"ab"}},
    {"SpacersTwoFirsts", {}, {u"ba", u"a", u"b"}},
    {"BothListsTwoFirsts", {u"ab", u"b"}, {u"ba", u"a"}},
    {"SkippedElements", {std::nullopt, u"", u"ab"}, {u"", std::nullopt, u"b"}},
    {"NulSecondUnit", {std::u16string(u"a\0", 2)}, {u"b"}},
    {"NulFirstUnit", {std::u16string(u"\0", 1)}, {std::u16string(u"\0a", 2)}},
    {"NonAsciiFirst", {u"\u00e9"}, {}},
    {"FullWidthPair", {u"\uff0c"}, {u"\u3002"}},
    {"HighUnitsTwoLong", {u"\uff0ca", u"\u8061\uff0c"}, {}},
    {"ThreeFirstsControl", {u"a", u"bc"}, {u"c"}},
};

constexpr int kMinLong = 7;
constexpr int kMaxLong = 70;
constexpr char16_t kFiller = u'x';  // in no delimiter

// The distinct usable delimiters of a case, separators first.
std::vector<std::u16string> Delimiters(const LongCase &c)
{
    std::vector<std::u16string> out;
    for (const auto *list : {&c.separators, &c.spacers}) {
        for (const model::Item &d : *list) {
            if (d && !d->empty() && std::find(out.begin(), out.end(), *d) == out.end()) {
                out.push_back(*d);
            }
        }
    }
    return out;
}

// What a subject places at its positions: each delimiter, its first unit alone and its
// longest proper prefix (candidates that fail).
std::vector<std::u16string> Tokens(const std::vector<std::u16string> &delimiters)
{
    std::vector<std::u16string> out = delimiters;
    for (const std::u16string &d : delimiters) {
        for (const std::u16string &near : {d.substr(0, 1), d.substr(0, d.size() - 1)}) {
            if (!near.empty() && std::find(out.begin(), out.end(), near) == out.end()) {
                out.push_back(near);
            }
        }
    }
    return out;
}

// Units that equal a first unit in one byte but not in both (another high byte, the sign
// bit, the bytes swapped) and are in no delimiter: a background that narrows to candidates
// when a scan compares bytes instead of units.
std::u16string AliasBackground(const std::vector<std::u16string> &delimiters)
{
    auto inSome = [&](char16_t u) {
        for (const std::u16string &d : delimiters) {
            if (d.find(u) != std::u16string::npos) {
                return true;
            }
        }
        return u == kFiller;
    };
    std::u16string out;
    for (const std::u16string &d : delimiters) {
        const auto f = (uint16_t)d[0];
        for (const uint16_t alias : {(uint16_t)(f ^ 0x0100), (uint16_t)(f ^ 0x8000), (uint16_t)(f << 8 | f >> 8)}) {
            if (!inSome(alias) && out.find(alias) == std::u16string::npos) {
                out += (char16_t)alias;
            }
        }
    }
    return out;
}

// `text` written over `subject` from `pos`, cut at the subject's end.
void Place(std::u16string *subject, size_t pos, const std::u16string &text)
{
    subject->replace(pos, std::min(text.size(), subject->size() - pos), text, 0, subject->size() - pos);
}

std::u16string Background(size_t len, const std::u16string &units)
{
    std::u16string out(len, kFiller);
    for (size_t i = 0; i < len && !units.empty(); ++i) {
        out[i] = units[i % units.size()];
    }
    return out;
}

// Every subject of the case, for every length from kMinLong to kMaxLong:
// - each token at every position, on the plain background where length + position is
//   even and on the aliasing one where it is odd (so each position has both, over two
//   lengths);
// - each delimiter at every position followed by itself or the next delimiter, right after
//   it or one unit later;
// - each delimiter (and each pair) repeated over the whole subject, from its start and
//   from one unit in;
// - dense random subjects over the delimiters' units and the backgrounds'.
std::vector<std::u16string> LongSubjects(const LongCase &c)
{
    const std::vector<std::u16string> delimiters = Delimiters(c), tokens = Tokens(delimiters);
    const std::u16string aliases = AliasBackground(delimiters);
    std::u16string pool = aliases + kFiller;
    for (const std::u16string &d : delimiters) {
        pool += d + d;  // delimiter units twice as likely as background ones
    }
    std::mt19937 rng(7);
    std::vector<std::u16string> out;
    for (size_t len = kMinLong; len <= kMaxLong; ++len) {
        for (size_t pos = 0; pos < len; ++pos) {
            for (const std::u16string &t : tokens) {
                out.push_back(Background(len, (len + pos) % 2 == 0 ? u"" : aliases));
                Place(&out.back(), pos, t);
            }
            for (size_t i = 0; i < delimiters.size(); ++i) {
                const std::u16string &d = delimiters[i];
                for (const std::u16string &next : {d, delimiters[(i + 1) % delimiters.size()]}) {
                    for (size_t gap : {0, 1}) {
                        out.push_back(Background(len, u""));
                        std::u16string two = d;
                        two.append(gap, kFiller).append(next);
                        Place(&out.back(), pos, two);
                    }
                }
            }
        }
        for (size_t i = 0; i < delimiters.size(); ++i) {
            for (const std::u16string &unit :
                 {delimiters[i], delimiters[i] + delimiters[(i + 1) % delimiters.size()]}) {
                for (size_t from : {0, 1}) {
                    out.push_back(Background(len, u""));
                    Place(&out.back(), from, Background(len, unit));
                }
            }
        }
        for (int k = 0; k < 16; ++k) {
            std::u16string s(len, kFiller);
            for (char16_t &u : s) {
                u = pool[rng() % pool.size()];
            }
            out.push_back(s);
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string ShowItems(const std::vector<model::Item> &list)
{
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        // Appended piece by piece: GCC 12's -Wrestrict takes "'" + a temporary string for an
        // overlapping copy at -O3.
        out += i ? ", " : "";
        if (list[i]) {
            out += "'";
            out += harness::Utf8(*list[i]);
            out += "'";
        } else {
            out += "null";
        }
    }
    return out + "]";
}

std::vector<ListItem> ListItems(const std::vector<model::Item> &list)
{
    std::vector<ListItem> out;
    out.reserve(list.size());
    for (const model::Item &d : list) {
        out.push_back(d ? ListItem{Kind::Lsl, *d} : ListItem{Kind::Null, u""});
    }
    return out;
}

// Names the case in test listings instead of its bytes.
void PrintTo(const LongCase &c, std::ostream *os)
{
    *os << c.name;
}

class LongSweep : public testing::TestWithParam<LongCase>
{
  protected:
    void SetUp() override { ASSERT_EQ(harness::Initialize(harness::kRaw, harness::LslStringClass()), 0); }
};

TEST_P(LongSweep, EveryLengthFrom7To70AgreesWithTheModel)
{
    const LongCase &c = GetParam();
    const std::vector<std::u16string> subjects = LongSubjects(c);
    // keepNulls 0 through one binding and 1 through the other, which one first alternating
    // from case to case: every case runs through both.
    const auto index = std::find_if(std::begin(kLongCases), std::end(kLongCases),
                                    [&](const LongCase &k) { return strcmp(k.name, c.name) == 0; }) -
                       std::begin(kLongCases);

    harness::GcUnsafe unsafe;
    MonoArray *subjectArray = mono_array_new(harness::Domain(), mono_get_string_class(), subjects.size());
    for (size_t i = 0; i < subjects.size(); ++i) {
        mono_array_setref(subjectArray, i, harness::NewString(subjects[i]));
    }
    MonoArray *separators = harness::NewList(ListItems(c.separators));
    MonoArray *spacers = harness::NewList(ListItems(c.spacers));
    size_t checked = 0;
    for (int keepNulls = 0; keepNulls <= 1; ++keepNulls) {
        int mode = (int)((index + keepNulls) % 2);
        void *args[] = {&mode, subjectArray, separators, spacers, &keepNulls};
        MonoObject *got = harness::Invoke("QVKTest.Sweep:SplitAll(int,string[],object[],object[],int)", args);
        ASSERT_NE(got, nullptr);
        const std::string gotText = qvkhost::ToUtf8((MonoString *)got);
        size_t at = 0;
        for (const std::u16string &subject : subjects) {
            const std::string expected = Encode(model::Split(subject, c.separators, c.spacers, keepNulls));
            if (gotText.compare(at, expected.size(), expected) != 0) {
                const size_t end = gotText.find('\n', at);
                FAIL() << "subject '" << harness::Utf8(subject) << "' (" << subject.size() << " units) separators "
                       << ShowItems(c.separators) << " spacers " << ShowItems(c.spacers) << " keepNulls " << keepNulls
                       << (mode == harness::kRaw ? " (raw)" : " (public)") << ": got "
                       << gotText.substr(at, end == std::string::npos ? end : end - at + 1) << " expected " << expected;
            }
            at += expected.size();
            ++checked;
        }
        ASSERT_EQ(at, gotText.size());
    }
    RecordProperty("splits", (int)checked);
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongSweep, testing::ValuesIn(kLongCases),
                         [](const testing::TestParamInfo<LongCase> &info) { return std::string(info.param.name); });

}  // namespace
