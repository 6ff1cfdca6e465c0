// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// Fuzz target for the scanning core: decodes a subject, separators, spacers and keepNulls
// from the input, splits with every kernel (and, for a short subject with one or two first
// units, the one-pass scan) exactly as the library turns matches into elements, and aborts
// when any kernel's elements differ from the model's.
//
// Input layout (every byte string decodes to some case, so the fuzzer never wastes runs):
//   byte 0      bits 0-1: keepNulls 0, 1, -1 or 256 (any non-zero value keeps empties)
//   byte 1      number of separators, modulo 24 (past 16 distinct first units the
//   byte 2      number of spacers,    modulo 24  vector kernels take another path)
//   then each separator, then each spacer: one length byte L, L % 6 meaning
//               0: an empty LSL string, 1-4: that many units follow, 5: not an LSL string
//   the rest    the subject's units
// A unit is one byte: below 0xF0 an index into a small alphabet of units that match
// often or sit where the vector filters saturate, pack or compare lanes; 0xF0 and above
// takes the next two bytes as a raw little-endian unit.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/qvkscan.h"
#include "split_model.h"

namespace
{

constexpr char16_t kAlphabet[] = {u'a',     u'b',     u',',      u'+',      u'\x00',   u'\x7F',   u'\x80',   u'\xFF',
                                  u'\x100', u'\x12C', u'\xFF0C', u'\xD83D', u'\xDE00', u'\xFFFF', u'\x2C2C', u'A'};

struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;

    bool More() const { return at < size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    char16_t Unit()
    {
        const uint8_t b = Byte();
        if (b < 0xF0) {
            return kAlphabet[b % (sizeof kAlphabet / sizeof kAlphabet[0])];
        }
        const uint8_t lo = Byte();
        return (char16_t)(lo | Byte() << 8);
    }
};

model::Item ReadItem(Reader *r)
{
    const int code = r->Byte() % 6;
    if (code == 5) {
        return std::nullopt;
    }
    std::u16string text;
    for (int i = 0; i < code; ++i) {
        text += r->Unit();
    }
    return text;
}

// The core's view of the lists: usable delimiters only, each in a buffer of its own exact
// size so that a read past its end is caught, and where each came from in its list.
struct CoreSet {
    std::vector<std::unique_ptr<uint16_t[]>> buffers;
    std::vector<qvkscan::Delimiter> items;
    std::vector<int> listIndex;
    qvkscan::DelimiterSet set{};
};

void AddList(const std::vector<model::Item> &list, CoreSet *core)
{
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i] || list[i]->empty()) {
            continue;  // the library skips these when it unwraps the lists
        }
        const std::u16string &t = *list[i];
        auto buf = std::make_unique<uint16_t[]>(t.size());
        for (size_t k = 0; k < t.size(); ++k) {
            buf[k] = t[k];
        }
        core->items.push_back({buf.get(), (int32_t)t.size()});
        core->listIndex.push_back((int)i);
        core->buffers.push_back(std::move(buf));
    }
}

// The elements of a subject as its matches come, through the library's own element rule.
struct ElementSink {
    const CoreSet &core;
    const uint16_t *subj;
    int32_t subjLen;
    int keepNulls;
    std::vector<model::Element> out;
    int32_t startGood = 0;

    std::u16string Text(int32_t from, int32_t to) const
    {
        return std::u16string((const char16_t *)subj + from, to - from);
    }

    bool Piece(int32_t from, int32_t to)
    {
        out.push_back({Text(from, to), -1});
        return true;
    }

    void Match(int32_t pos, int32_t winner)
    {
        const int32_t len = core.items[winner].len;
        qvkscan::MatchElements(
            startGood, pos, qvkscan::IsSpacer(&core.set, winner), keepNulls,
            [&](int32_t from, int32_t to) { return Piece(from, to); },
            [&] {
                out.push_back({Text(pos, pos + len), core.listIndex[winner]});
                return true;
            });
        startGood = pos + len;
    }

    std::vector<model::Element> Finish()
    {
        qvkscan::TailElements(startGood, subjLen, [&](int32_t from, int32_t to) { return Piece(from, to); });
        return std::move(out);
    }
};

// The library's element loop over one kernel.
std::vector<model::Element> CoreSplit(qvkscan::Kernel kernel, const CoreSet &core, const uint16_t *subj,
                                      int32_t subjLen, int keepNulls)
{
    ElementSink sink{core, subj, subjLen, keepNulls, {}};
    for (;;) {
        int32_t winner = -2;
        const int32_t pos = qvkscan::FindMatchWith(kernel, &core.set, subj, subjLen, sink.startGood, &winner);
        if (winner == -1 && pos == subjLen) {
            break;
        }
        // A kernel that reports a match must report one that is real and in bounds.
        if (winner < 0 || winner >= core.set.count || pos < sink.startGood || pos >= subjLen ||
            core.items[winner].len > subjLen - pos ||
            std::u16string((const char16_t *)core.items[winner].units, core.items[winner].len) !=
                sink.Text(pos, pos + core.items[winner].len)) {
            fprintf(stderr, "kernel %d: bad match %d/%d from %d in a subject of %d units\n", (int)kernel, pos, winner,
                    sink.startGood, subjLen);
            abort();
        }
        sink.Match(pos, winner);
    }
    return sink.Finish();
}

// The same loop over the one-pass scan of a short subject.
std::vector<model::Element> OnePassSplit(const CoreSet &core, const uint16_t *subj, int32_t subjLen, int keepNulls)
{
    ElementSink sink{core, subj, subjLen, keepNulls, {}};
    qvkscan::ScanOnePass(&core.set, subj, subjLen, [&](int32_t pos, int32_t winner) {
        if (winner < 0 || winner >= core.set.count || pos < sink.startGood || core.items[winner].len > subjLen - pos) {
            fprintf(stderr, "one pass: bad match %d/%d after %d in a subject of %d units\n", pos, winner,
                    sink.startGood, subjLen);
            abort();
        }
        sink.Match(pos, winner);
    });
    return sink.Finish();
}

std::string Show(const std::vector<model::Element> &list)
{
    std::string s;
    for (const model::Element &e : list) {
        s += e.spacer >= 0 ? " spacer" + std::to_string(e.spacer) + ":" : " piece:";
        for (char16_t c : e.text) {
            char buf[8];
            snprintf(buf, sizeof buf, "%04x.", (unsigned)c);
            s += buf;
        }
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader r{data, size};
    const uint8_t flags = r.Byte();
    static constexpr int kKeepNulls[] = {0, 1, -1, 256};
    const int keepNulls = kKeepNulls[flags & 3];
    const int nSeparators = r.Byte() % 24, nSpacers = r.Byte() % 24;
    std::vector<model::Item> separators, spacers;
    for (int i = 0; i < nSeparators; ++i) {
        separators.push_back(ReadItem(&r));
    }
    for (int i = 0; i < nSpacers; ++i) {
        spacers.push_back(ReadItem(&r));
    }
    std::u16string subject;
    while (r.More()) {
        subject += r.Unit();
    }

    CoreSet core;
    AddList(separators, &core);
    core.set.spacerBase = (int32_t)core.items.size();
    AddList(spacers, &core);
    core.set.items = core.items.data();
    core.set.count = (int32_t)core.items.size();
    qvkscan::PrepareDelimiterSet(&core.set);

    // The subject in a buffer of its exact size too: the vector kernels load in blocks.
    const auto subjLen = (int32_t)subject.size();
    auto subj = std::make_unique<uint16_t[]>(subject.size());
    for (size_t k = 0; k < subject.size(); ++k) {
        subj[k] = subject[k];
    }

    const std::vector<model::Element> expected = model::Split(subject, separators, spacers, keepNulls);
    for (int k = qvkscan::kKernelScalar; k <= qvkscan::kKernelBest; ++k) {
        const auto kernel = (qvkscan::Kernel)k;
        if (!qvkscan::KernelAvailable(kernel)) {
            continue;
        }
        const std::vector<model::Element> got = CoreSplit(kernel, core, subj.get(), subjLen, keepNulls);
        if (got != expected) {
            fprintf(stderr, "kernel %d differs from the model (keepNulls %d)\n  got:     %s\n  expected:%s\n", k,
                    keepNulls, Show(got).c_str(), Show(expected).c_str());
            abort();
        }
    }
    if (qvkscan::TakesOnePass(&core.set, subjLen)) {
        const std::vector<model::Element> got = OnePassSplit(core, subj.get(), subjLen, keepNulls);
        if (got != expected) {
            fprintf(stderr, "the one-pass scan differs from the model (keepNulls %d)\n  got:     %s\n  expected:%s\n",
                    keepNulls, Show(got).c_str(), Show(expected).c_str());
            abort();
        }
    }
    return 0;
}
