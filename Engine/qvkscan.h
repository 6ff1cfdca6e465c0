// Boundary scanning over UTF-16 code units: the pure core of the splitter.
//
// Nothing here touches runtime objects, allocates or keeps state: the library feeds it
// code units it has unwrapped, and tests and fuzzers feed it plain arrays. Private to the
// library's single translation unit (and to its tests); not an installed header.
#ifndef QVKSCAN_H
#define QVKSCAN_H

#include <stdint.h>
#include <string.h>

namespace qvkscan
{

// One delimiter, unwrapped: `len` > 0 code units at `units`.
struct Delimiter {
    const uint16_t *units;
    int32_t len;
};

// The delimiters in trial order: every separator in index order, then every spacer in
// index order. At a position the first one in this order that matches wins, which is
// exactly "separators before spacers, first in index order within a list".
struct DelimiterSet {
    const Delimiter *items;
    int32_t count;
    int32_t spacerBase;  // items[i] with i >= spacerBase are spacers
};

// The index of the first delimiter that matches at `pos`, or -1.
inline int32_t MatchAt(const DelimiterSet *set, const uint16_t *subj, int32_t subjLen, int32_t pos)
{
    const int32_t left = subjLen - pos;
    const uint16_t unit = subj[pos];
    for (int32_t i = 0; i < set->count; ++i) {
        const Delimiter *d = &set->items[i];
        if (d->len <= left && d->units[0] == unit &&
            memcmp(d->units + 1, subj + pos + 1, 2 * (size_t)(d->len - 1)) == 0) {
            return i;
        }
    }
    return -1;
}

// The first position >= `pos` where a delimiter matches, with the winner in *winner;
// `subjLen` and *winner == -1 when none does.
inline int32_t FindMatch(const DelimiterSet *set, const uint16_t *subj, int32_t subjLen, int32_t pos, int32_t *winner)
{
    for (; pos < subjLen; ++pos) {
        const int32_t i = MatchAt(set, subj, subjLen, pos);
        if (i >= 0) {
            *winner = i;
            return pos;
        }
    }
    *winner = -1;
    return subjLen;
}

// What one match contributes to the result: the pending piece [startGood, pos) when it is
// non-empty or empty pieces are kept, and the spacer itself when the winner is a spacer.
inline bool MatchStoresPiece(int32_t startGood, int32_t matchPos, int32_t keepNulls)
{
    return matchPos > startGood || keepNulls != 0;
}

inline bool IsSpacer(const DelimiterSet *set, int32_t winner)
{
    return winner >= set->spacerBase;
}

}  // namespace qvkscan

#endif  // QVKSCAN_H
