// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The scanning kernels against the plain scan: every kernel built for this target and run
// by this processor must find the same match at the same position with the same winner,
// at every offset and tail length, including the units where the vector filters
// saturate, pack or compare lanes.
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/qvkscan.h"

namespace
{

using qvkscan::Kernel;
// Sized literals: several hold U+0000, which a plain literal would end at.
using namespace std::string_literals;

const Kernel kKernels[] = {qvkscan::kKernelFiltered, qvkscan::kKernelSse2, qvkscan::kKernelAvx2, qvkscan::kKernelNeon,
                           qvkscan::kKernelBest};

const char *KernelName(Kernel k)
{
    static const char *const names[] = {"scalar", "filtered", "sse2", "avx2", "neon", "best"};
    return names[k];
}

struct Set {
    std::vector<std::u16string> texts;
    std::vector<qvkscan::Delimiter> items;
    qvkscan::DelimiterSet set;
};

void Build(Set *s, int spacerBase)
{
    s->items.clear();
    for (const std::u16string &t : s->texts) {
        s->items.push_back({(const uint16_t *)t.data(), (int32_t)t.size()});
    }
    s->set.items = s->items.data();
    s->set.count = (int32_t)s->items.size();
    s->set.spacerBase = spacerBase;
    qvkscan::PrepareDelimiterSet(&s->set);
}

// The matches of a whole subject, each from the end of the one before, as "pos/winner "
// pairs: by the plain scan, and by the one-pass scan of short subjects.
std::string ScalarMatches(const qvkscan::DelimiterSet &set, const uint16_t *s, int32_t n)
{
    std::string out;
    for (int32_t from = 0;;) {
        int32_t winner;
        const int32_t at = qvkscan::FindMatchScalar(&set, s, n, from, &winner);
        if (winner < 0) {
            return out;
        }
        out += std::to_string(at) + "/" + std::to_string(winner) + " ";
        from = at + set.items[winner].len;
    }
}

std::string OnePassMatches(const qvkscan::DelimiterSet &set, const uint16_t *s, int32_t n)
{
    std::string out;
    qvkscan::ScanOnePass(&set, s, n, [&](int32_t at, int32_t winner) {
        out += std::to_string(at) + "/" + std::to_string(winner) + " ";
    });
    return out;
}

// Every match of every kernel over the whole subject, from each start position, equals
// the plain scan's, and so do the one-pass scan's where it applies; the first difference
// is reported.
std::string CompareKernels(const qvkscan::DelimiterSet &set, const std::u16string &subject)
{
    const auto *s = (const uint16_t *)subject.data();
    const auto n = (int32_t)subject.size();
    if (qvkscan::TakesOnePass(&set, n)) {
        const std::string want = ScalarMatches(set, s, n), got = OnePassMatches(set, s, n);
        if (got != want) {
            return "one pass over length " + std::to_string(n) + ": got " + got + "want " + want;
        }
    }
    for (int32_t from = 0; from <= n; ++from) {
        int32_t wantWinner;
        const int32_t want = qvkscan::FindMatchScalar(&set, s, n, from, &wantWinner);
        for (Kernel k : kKernels) {
            if (!qvkscan::KernelAvailable(k)) {
                continue;
            }
            int32_t winner;
            const int32_t got = qvkscan::FindMatchWith(k, &set, s, n, from, &winner);
            if (got != want || winner != wantWinner) {
                char problem[160];
                snprintf(problem, sizeof problem, "kernel %s from %d of length %d: got %d/%d, want %d/%d",
                         KernelName(k), from, n, got, winner, want, wantWinner);
                return problem;
            }
        }
    }
    return "";
}

// The target's baseline vector kernel is built; AVX2 is not required (the sweeps below
// then cover SSE2 alone). The kernels under test are printed for the log.
TEST(ScanKernels, TheTargetsKernelsAreBuilt)
{
    std::string tested;
    for (Kernel k : {qvkscan::kKernelScalar, qvkscan::kKernelFiltered, qvkscan::kKernelSse2, qvkscan::kKernelAvx2,
                     qvkscan::kKernelNeon}) {
        if (qvkscan::KernelAvailable(k)) {
            tested += std::string(tested.empty() ? "" : " ") + KernelName(k);
        }
    }
    printf("kernels under test: %s; best: %s\n", tested.c_str(), KernelName(qvkscan::BestKernel()));
    RecordProperty("kernels", tested);
    EXPECT_TRUE(qvkscan::KernelAvailable(qvkscan::kKernelScalar));
    EXPECT_TRUE(qvkscan::KernelAvailable(qvkscan::kKernelFiltered));
    EXPECT_TRUE(qvkscan::KernelAvailable(qvkscan::BestKernel()));
#if defined(__x86_64__)
    EXPECT_TRUE(qvkscan::KernelAvailable(qvkscan::kKernelSse2));
    EXPECT_FALSE(qvkscan::KernelAvailable(qvkscan::kKernelNeon));
#elif defined(__aarch64__)
    EXPECT_TRUE(qvkscan::KernelAvailable(qvkscan::kKernelNeon));
    EXPECT_EQ(qvkscan::BestKernel(), qvkscan::kKernelNeon);
#else
    EXPECT_EQ(qvkscan::BestKernel(), qvkscan::kKernelFiltered);
#endif
}

// The delimiter sets of the sweep below.
const std::vector<std::vector<std::u16string>> &SweepSets()
{
    static const std::vector<std::vector<std::u16string>> sets = {
        {u","},
        {u"ab", u"a"},
        {u"\xFF0C"},          // non-ASCII, exact lane compare
        {u"\x00"s, u"\x80"},  // units where saturation and packing bite
        {u"\xFFFF", u"\x0100"},
        {u"\xD83D", u"\xDE00x"},  // surrogate halves
        {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"0", u"-", u"=", u"[", u"]", u";", u"'", u"/"},
        {u"\x0410", u"\x0411", u"\x0412", u"\x0413", u"\x0414", u","},  // more non-ASCII firsts than kept exactly
        // Three or more first units, each way the lookup kernel specialises: with or without
        // U+0000 among them (saturating pack or not), with or without exact non-ASCII lanes.
        {u",", u";", u"|"},
        {u"\x00"s, u",", u";"},
        {u",", u";", u"\xFF0C"},
        {u"\x00"s, u",", u"\x3001"},
    };
    return sets;
}

// One delimiter planted at every offset of a filler of every length up to 70, so that
// matches fall in every lane, at block boundaries and in the scalar tail. One case per
// delimiter set, so that the sets run in parallel (under qemu-user a set takes seconds).
class ScanKernelsSweep : public testing::TestWithParam<size_t>
{
};

TEST_P(ScanKernelsSweep, EveryOffsetAndTailLength)
{
    const std::vector<std::u16string> &texts = SweepSets()[GetParam()];
    // Fillers whose units collide with the delimiters' in the low byte, or saturate.
    const std::u16string fillers[] = {u"z", u"\x012C", u"\x00FF", u"\x042C", u"\xFFFE"};
    Set s;
    s.texts = texts;
    Build(&s, (int)texts.size() / 2);
    for (const std::u16string &fill : fillers) {
        for (int len = 0; len <= 70; ++len) {
            std::u16string base;
            for (int i = 0; i < len; ++i) {
                base += fill;
            }
            ASSERT_EQ(CompareKernels(s.set, base), "");
            for (int at = 0; at < len; ++at) {
                for (const std::u16string &d : texts) {
                    std::u16string subject = base;
                    subject.replace(at, std::min(d.size(), subject.size() - at), d);
                    subject.resize(len);
                    ASSERT_EQ(CompareKernels(s.set, subject), "") << "delimiter at " << at;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, ScanKernelsSweep, testing::Range<size_t>(0, SweepSets().size()));

// Subjects where first units stand inside a match (a delimiter that overlaps itself, two
// that overlap each other), of every length to one past the one-pass scan's limit: a scan
// must skip what a match covers, and take the next match only from its end.
TEST(ScanKernels, MatchesDoNotOverlap)
{
    const std::vector<std::vector<std::u16string>> sets = {
        {u"aa"}, {u"aba"}, {u"ab", u"ba"}, {u"aa", u"a"}, {u"a", u"aa"}, {u"aab", u"b"},
    };
    const std::u16string patterns[] = {u"a", u"ab", u"aab", u"abb"};
    std::mt19937 rng(11);
    for (const std::vector<std::u16string> &texts : sets) {
        Set s;
        s.texts = texts;
        Build(&s, (int)texts.size() / 2);
        for (int len = 0; len <= qvkscan::kShortSpan + 1; ++len) {
            std::vector<std::u16string> subjects;
            for (const std::u16string &unit : patterns) {
                subjects.emplace_back();
                for (int i = 0; i < len; ++i) {
                    subjects.back() += unit[i % unit.size()];
                }
            }
            for (int k = 0; k < 24; ++k) {
                subjects.emplace_back();
                for (int i = 0; i < len; ++i) {
                    subjects.back() += u"aabx"[rng() % 4];
                }
            }
            for (const std::u16string &subject : subjects) {
                ASSERT_EQ(CompareKernels(s.set, subject), "");
            }
        }
    }
}

// Random subjects over a small alphabet mixing ASCII, non-ASCII and edge units, against
// random delimiter sets; long enough to exercise several vector blocks per scan.
TEST(ScanKernels, RandomSubjectsAndSets)
{
    std::mt19937 rng(7);
    const std::u16string alphabet = u"a,b;\x00\x80\xFF\x100\x12C\xFF0C\xD83D\xDE00\xFFFF"s;
    auto pick = [&](size_t n) { return rng() % n; };
    for (int round = 0; round < 3000; ++round) {
        Set s;
        for (size_t n = pick(6); n > 0; --n) {
            std::u16string d;
            for (size_t l = 1 + pick(3); l > 0; --l) {
                d += alphabet[pick(alphabet.size())];
            }
            s.texts.push_back(d);
        }
        Build(&s, (int)pick(s.texts.size() + 1));
        std::u16string subject;
        for (size_t l = pick(120); l > 0; --l) {
            subject += alphabet[pick(alphabet.size())];
        }
        ASSERT_EQ(CompareKernels(s.set, subject), "") << "round " << round;
    }
}

}  // namespace
