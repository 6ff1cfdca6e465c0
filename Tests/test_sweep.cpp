// Exhaustive small cases through the real library and both bindings, against the model:
// every subject of length 0 to 6 over {a, b, c} (1,093 subjects) under every delimiter
// configuration of up to 3 entries in all, each entry one of the 12 strings of length 1
// or 2 over the same alphabet, with keepNulls 0 and 1. Separators only, spacers only and
// both lists together are separate tests, so that they run in parallel.
//
// One managed call per configuration splits all the subjects (see Sweep.cs) and encodes
// the results; the expected encoding comes from the model.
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

}  // namespace
