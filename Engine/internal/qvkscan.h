// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// Boundary scanning over UTF-16 code units: the pure core of the splitter.
//
// Nothing here touches runtime objects, allocates or keeps state: the library feeds it
// code units it has unwrapped, and tests and fuzzers feed it plain arrays. Private to the
// library's single translation unit (and to its tests); not an installed header.
//
// Kernels: the plain scan and the filtered scalar loop build everywhere, and are the
// whole of it on every architecture but two. Where the compiler targets x86-64 the SSE2
// kernel (the x86-64 baseline) and the AVX2 one (chosen at run time, where the processor
// has it) build as well; where it targets aarch64, the NEON kernel (its baseline). Every
// kernel gives the same answer on every input.
#ifndef QVKSCAN_H
#define QVKSCAN_H

#include <stdint.h>
#include <string.h>

#if defined(__x86_64__)
#define QVKSCAN_X86_64 1
#include <immintrin.h>
#else
#define QVKSCAN_X86_64 0
#endif
#if defined(__aarch64__) && defined(__ARM_NEON)
#define QVKSCAN_NEON 1
#include <arm_neon.h>
#else
#define QVKSCAN_NEON 0
#endif

namespace qvkscan
{

// One delimiter, unwrapped: `len` > 0 code units at `units`.
struct Delimiter {
    const uint16_t *units;
    int32_t len;
};

// First units at or above 0x80 are compared exactly, as 16-bit lanes, up to this many;
// beyond it every non-ASCII unit is a candidate and the verification decides. Script
// delimiters are nearly always ASCII; four covers the odd full-width comma or ideograph.
constexpr int32_t kMaxExactNonAscii = 4;
// The SSE2 and NEON kernels compare each distinct first unit in turn; past 16 the
// filtered scalar loop is as fast (measured with SSE2 on x86-64: ~1 compare per unit
// either way).
constexpr int32_t kMaxLaneFirsts = 16;

// The delimiters in trial order: every separator in index order, then every spacer in
// index order. At a position the first one in this order that matches wins, which is
// exactly "separators before spacers, first in index order within a list".
struct DelimiterSet {
    const Delimiter *items;
    int32_t count;
    int32_t spacerBase;  // items[i] with i >= spacerBase are spacers

    // The first-unit filter, derived from `items` by PrepareDelimiterSet. A position
    // can only match where its unit is the first unit of some delimiter.
    uint64_t asciiFirsts[2];  // bit u: some delimiter starts with ASCII unit u
    uint8_t nibbleLo[16];     // AVX2 lookup: bit h of [lo] <=> unit (h << 4 | lo) in asciiFirsts
    uint16_t nonAsciiFirsts[kMaxExactNonAscii];
    int32_t nNonAsciiFirsts;
    bool anyNonAsciiIsCandidate;      // more distinct non-ASCII first units than fit above
    uint16_t firsts[kMaxLaneFirsts];  // every distinct first unit, for the SSE2 and NEON kernels
    int32_t nFirsts;                  // > kMaxLaneFirsts: too many, filtered scalar instead
};

// Fills the filter fields of `set` from its items.
inline void PrepareDelimiterSet(DelimiterSet *set)
{
    set->asciiFirsts[0] = set->asciiFirsts[1] = 0;
    memset(set->nibbleLo, 0, sizeof set->nibbleLo);
    set->nNonAsciiFirsts = 0;
    set->anyNonAsciiIsCandidate = false;
    set->nFirsts = 0;
    for (int32_t i = 0; i < set->count; ++i) {
        const uint16_t u = set->items[i].units[0];
        bool seen = false;
        for (int32_t k = 0; k < set->nFirsts && k < kMaxLaneFirsts; ++k) {
            seen = seen || set->firsts[k] == u;
        }
        if (seen) {
            continue;
        }
        if (set->nFirsts < kMaxLaneFirsts) {
            set->firsts[set->nFirsts] = u;
        }
        set->nFirsts++;
        if (u < 0x80) {
            set->asciiFirsts[u >> 6] |= uint64_t{1} << (u & 63);
            set->nibbleLo[u & 0xF] |= (uint8_t)(1u << (u >> 4));
        } else if (set->nNonAsciiFirsts < kMaxExactNonAscii) {
            set->nonAsciiFirsts[set->nNonAsciiFirsts++] = u;
        } else {
            set->anyNonAsciiIsCandidate = true;
        }
    }
}

// The index of the first delimiter that matches at `pos`, or -1.
inline int32_t MatchAt(const DelimiterSet *set, const uint16_t *subj, int32_t subjLen, int32_t pos)
{
    const int32_t left = subjLen - pos;
    const uint16_t unit = subj[pos];
    for (int32_t i = 0; i < set->count; ++i) {
        const Delimiter *d = &set->items[i];
        if (d->len <= left && d->units[0] == unit &&
            (d->len == 1 || memcmp(d->units + 1, subj + pos + 1, 2 * (size_t)(d->len - 1)) == 0)) {
            return i;
        }
    }
    return -1;
}

// The plain scan: every delimiter at every position. The other kernels must agree with it
// on every input; tests use it as their oracle.
inline int32_t FindMatchScalar(const DelimiterSet *set, const uint16_t *subj, int32_t subjLen, int32_t pos,
                               int32_t *winner)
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

__attribute__((noinline)) inline bool IsNonAsciiCandidate(const DelimiterSet *set, uint16_t unit)
{
    bool hit = set->anyNonAsciiIsCandidate;
    for (int32_t k = 0; k < set->nNonAsciiFirsts; ++k) {
        hit = hit || set->nonAsciiFirsts[k] == unit;
    }
    return hit;
}

// The ASCII test is what runs for nearly every unit of a script's text; the rest stays out
// of line so that the compiler does not interleave it with that test (measured on x86-64:
// ~19 instructions per unit of short ASCII pieces when it was inline).
inline bool IsCandidate(const DelimiterSet *set, uint16_t unit)
{
    if (__builtin_expect(unit < 0x80, 1)) {
        return ((set->asciiFirsts[unit >> 6] >> (unit & 63)) & 1) != 0;
    }
    return IsNonAsciiCandidate(set, unit);
}

// One unit at a time, verifying only where the first-unit filter lets a position through;
// also the tail of the vector kernels.
inline int32_t FindMatchFiltered(const DelimiterSet *set, const uint16_t *subj, int32_t subjLen, int32_t pos,
                                 int32_t *winner)
{
    for (; pos < subjLen; ++pos) {
        if (IsCandidate(set, subj[pos])) {
            const int32_t i = MatchAt(set, subj, subjLen, pos);
            if (i >= 0) {
                *winner = i;
                return pos;
            }
        }
    }
    *winner = -1;
    return subjLen;
}

// The vector kernels look at this many units one by one first: where pieces are short
// the next match is usually that close, and the vector set-up would cost more than it
// saves (measured on x86-64, one-unit pieces: ~60 instructions per match less).
constexpr int32_t kScalarPrelude = 4;

// Spans shorter than this go to the filtered loop directly (see FindMatchWith).
constexpr int32_t kShortSpan = 64;

// Scans at most kScalarPrelude units from *pos; the match position, or -1 with *pos
// moved past what was scanned.
__attribute__((always_inline)) inline int32_t ScanPrelude(const DelimiterSet *set, const uint16_t *subj,
                                                          int32_t subjLen, int32_t *pos, int32_t *winner)
{
    const int32_t end = subjLen - *pos > kScalarPrelude ? *pos + kScalarPrelude : subjLen;
    for (int32_t p = *pos; p < end; ++p) {
        if (IsCandidate(set, subj[p])) {
            const int32_t i = MatchAt(set, subj, subjLen, p);
            if (i >= 0) {
                *winner = i;
                return p;
            }
        }
    }
    *pos = end;
    return -1;
}

// Verifies the candidate positions base + (bit of `mask`) / kBitsPerUnit, lowest first;
// a mask with several bits per unit has only the lowest of each unit's bits set.
template <int kBitsPerUnit = 1>
inline int32_t VerifyCandidates(const DelimiterSet *set, const uint16_t *subj, int32_t subjLen, int32_t base,
                                uint64_t mask, int32_t *winner)
{
    while (mask != 0) {
        const int32_t pos = base + __builtin_ctzll(mask) / kBitsPerUnit;
        const int32_t i = MatchAt(set, subj, subjLen, pos);
        if (i >= 0) {
            *winner = i;
            return pos;
        }
        mask &= mask - 1;
    }
    return -1;
}

#if QVKSCAN_X86_64
// SSE2, the x86-64 baseline: 16 units a step, one 16-bit compare per distinct first unit.
//   for each block of 16 units: mask = OR over first units f of (unit == f); verify mask
__attribute__((target("sse2"))) inline int32_t FindMatchSse2(const DelimiterSet *set, const uint16_t *subj,
                                                             int32_t subjLen, int32_t pos, int32_t *winner)
{
    if (set->nFirsts > kMaxLaneFirsts) {
        return FindMatchFiltered(set, subj, subjLen, pos, winner);
    }
    __m128i firsts[kMaxLaneFirsts];
    for (int32_t k = 0; k < set->nFirsts; ++k) {
        firsts[k] = _mm_set1_epi16((short)set->firsts[k]);
    }
    for (; subjLen - pos >= 16; pos += 16) {
        const __m128i a = _mm_loadu_si128((const __m128i *)(subj + pos));
        const __m128i b = _mm_loadu_si128((const __m128i *)(subj + pos + 8));
        __m128i hitA = _mm_setzero_si128(), hitB = _mm_setzero_si128();
        for (int32_t k = 0; k < set->nFirsts; ++k) {
            hitA = _mm_or_si128(hitA, _mm_cmpeq_epi16(a, firsts[k]));
            hitB = _mm_or_si128(hitB, _mm_cmpeq_epi16(b, firsts[k]));
        }
        const uint32_t mask = (uint32_t)_mm_movemask_epi8(_mm_packs_epi16(hitA, hitB));
        const int32_t at = VerifyCandidates(set, subj, subjLen, pos, mask, winner);
        if (at >= 0) {
            return at;
        }
    }
    return FindMatchFiltered(set, subj, subjLen, pos, winner);
}

// AVX2: 64 units a step, cost flat in the number of delimiters.
//   byte  = min(unit, 0xFF)                    (non-ASCII saturates into 0x80..0xFF)
//   ascii = nibbleLo[byte & 15] & (1 << (byte >> 4))   (0 for bytes >= 0x80)
//   other = OR over non-ASCII first units f of (unit == f), exact on the 16-bit units
//   verify every position where ascii | other is set
// Without the min, packus maps units 0x8000 and up to byte 0 and units 0x100-0x7FFF to
// 0xFF. That saves a quarter of the work per block, and is exact as long as the mask is not
// read from the bytes' sign bits (the mode where any non-ASCII unit is a candidate always
// saturates). With U+0000 among the first units it would make every unit from 0x8000 up a
// candidate, so those sets saturate too.
enum NonAsciiMode { kNonAsciiNone, kNonAsciiExact, kNonAsciiAny };

struct Avx2Tables {
    __m256i tableLo, tableHi, nibble, bias;
    __m256i nonAscii[kMaxExactNonAscii];
    int32_t nNonAscii;
};

template <bool kSaturate, NonAsciiMode kMode>
__attribute__((target("avx2"), always_inline)) inline uint32_t Avx2Block(const Avx2Tables *t, const uint16_t *at)
{
    const __m256i a = _mm256_loadu_si256((const __m256i *)at);
    const __m256i b = _mm256_loadu_si256((const __m256i *)(at + 16));
    __m256i packed;
    if (kSaturate) {
        // min(unit, 0xFF) as a saturating add and a subtract; packus then keeps it exact.
        const __m256i sa = _mm256_sub_epi16(_mm256_adds_epu16(a, t->bias), t->bias);
        const __m256i sb = _mm256_sub_epi16(_mm256_adds_epu16(b, t->bias), t->bias);
        packed = _mm256_packus_epi16(sa, sb);
    } else {
        packed = _mm256_packus_epi16(a, b);
    }
    // packus interleaves the inputs per 128-bit lane: byte k of the mask stands for unit
    // a[0..7], b[0..7], a[8..15], b[8..15]. Most blocks have no candidate, so the order is
    // restored on the mask (UnitOrder) only when it is not zero.
    const __m256i bytes = packed;
    const __m256i lo = _mm256_and_si256(bytes, t->nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), t->nibble);
    const __m256i ascii = _mm256_and_si256(_mm256_shuffle_epi8(t->tableLo, lo), _mm256_shuffle_epi8(t->tableHi, hi));
    uint32_t mask = ~(uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(ascii, _mm256_setzero_si256()));
    if (kMode == kNonAsciiAny) {
        mask |= (uint32_t)_mm256_movemask_epi8(bytes);  // sign bit: unit >= 0x80
    } else if (kMode == kNonAsciiExact) {
        __m256i hitA = _mm256_setzero_si256(), hitB = _mm256_setzero_si256();
        for (int32_t k = 0; k < t->nNonAscii; ++k) {
            hitA = _mm256_or_si256(hitA, _mm256_cmpeq_epi16(a, t->nonAscii[k]));
            hitB = _mm256_or_si256(hitB, _mm256_cmpeq_epi16(b, t->nonAscii[k]));
        }
        mask |= (uint32_t)_mm256_movemask_epi8(_mm256_packs_epi16(hitA, hitB));
    }
    return mask;
}

// A block mask in packus order (a0-7, b0-7, a8-15, b8-15) put back in unit order.
inline uint32_t UnitOrder(uint32_t m)
{
    return (m & 0xFF0000FFu) | ((m & 0x00FF0000u) >> 8) | ((m & 0x0000FF00u) << 8);
}

template <bool kSaturate, NonAsciiMode kMode>
__attribute__((target("avx2"))) inline int32_t FindMatchAvx2Mode(const DelimiterSet *set, const uint16_t *subj,
                                                                 int32_t subjLen, int32_t pos, int32_t *winner)
{
    Avx2Tables t;
    t.tableLo = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)set->nibbleLo));
    t.tableHi = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 32, 64, -128, 0,
                                 0, 0, 0, 0, 0, 0, 0);
    t.nibble = _mm256_set1_epi8(0x0F);
    t.bias = _mm256_set1_epi16((short)0xFF00);
    t.nNonAscii = set->nNonAsciiFirsts;
    for (int32_t k = 0; k < t.nNonAscii; ++k) {
        t.nonAscii[k] = _mm256_set1_epi16((short)set->nonAsciiFirsts[k]);
    }
    for (; subjLen - pos >= 64; pos += 64) {
        const uint32_t first = Avx2Block<kSaturate, kMode>(&t, subj + pos);
        const uint32_t second = Avx2Block<kSaturate, kMode>(&t, subj + pos + 32);
        if ((first | second) != 0) {
            const uint64_t mask = UnitOrder(first) | (uint64_t)UnitOrder(second) << 32;
            const int32_t at = VerifyCandidates(set, subj, subjLen, pos, mask, winner);
            if (at >= 0) {
                return at;
            }
        }
    }
    if (subjLen - pos >= 32) {
        const uint32_t mask = UnitOrder(Avx2Block<kSaturate, kMode>(&t, subj + pos));
        const int32_t at = VerifyCandidates(set, subj, subjLen, pos, mask, winner);
        if (at >= 0) {
            return at;
        }
        pos += 32;
    }
    return FindMatchFiltered(set, subj, subjLen, pos, winner);
}

// One or two distinct first units, the usual script split: comparing the 16-bit units
// with each directly is cheaper than the lookup (measured on x86-64, 100K units of prose:
// 4.6 us for two against 7.2 us), and exact for any unit. packs interleaves like packus
// above.
template <int kFirsts>
__attribute__((target("avx2"), always_inline)) inline __m256i FirstUnitHits(const uint16_t *at, __m256i f0, __m256i f1)
{
    const __m256i u = _mm256_loadu_si256((const __m256i *)at);
    const __m256i h = _mm256_cmpeq_epi16(u, f0);
    return kFirsts == 1 ? h : _mm256_or_si256(h, _mm256_cmpeq_epi16(u, f1));
}

template <int kFirsts>
__attribute__((target("avx2"))) inline int32_t FindMatchAvx2Few(const DelimiterSet *set, const uint16_t *subj,
                                                                int32_t subjLen, int32_t pos, int32_t *winner)
{
    const __m256i f0 = _mm256_set1_epi16((short)set->firsts[0]);
    const __m256i f1 = _mm256_set1_epi16((short)set->firsts[kFirsts - 1]);
    for (; subjLen - pos >= 64; pos += 64) {
        const uint16_t *at = subj + pos;
        const __m256i h0 = FirstUnitHits<kFirsts>(at, f0, f1), h1 = FirstUnitHits<kFirsts>(at + 16, f0, f1);
        const __m256i h2 = FirstUnitHits<kFirsts>(at + 32, f0, f1), h3 = FirstUnitHits<kFirsts>(at + 48, f0, f1);
        const uint32_t first = (uint32_t)_mm256_movemask_epi8(_mm256_packs_epi16(h0, h1));
        const uint32_t second = (uint32_t)_mm256_movemask_epi8(_mm256_packs_epi16(h2, h3));
        if ((first | second) != 0) {
            const uint64_t mask = UnitOrder(first) | (uint64_t)UnitOrder(second) << 32;
            const int32_t found = VerifyCandidates(set, subj, subjLen, pos, mask, winner);
            if (found >= 0) {
                return found;
            }
        }
    }
    return FindMatchFiltered(set, subj, subjLen, pos, winner);
}

__attribute__((target("avx2"))) inline int32_t FindMatchAvx2(const DelimiterSet *set, const uint16_t *subj,
                                                             int32_t subjLen, int32_t pos, int32_t *winner)
{
    if (set->nFirsts == 1) {
        return FindMatchAvx2Few<1>(set, subj, subjLen, pos, winner);
    }
    if (set->nFirsts == 2) {
        return FindMatchAvx2Few<2>(set, subj, subjLen, pos, winner);
    }
    if (set->anyNonAsciiIsCandidate) {
        return FindMatchAvx2Mode<true, kNonAsciiAny>(set, subj, subjLen, pos, winner);
    }
    const bool nulFirst = (set->asciiFirsts[0] & 1) != 0;
    if (set->nNonAsciiFirsts > 0) {
        return nulFirst ? FindMatchAvx2Mode<true, kNonAsciiExact>(set, subj, subjLen, pos, winner)
                        : FindMatchAvx2Mode<false, kNonAsciiExact>(set, subj, subjLen, pos, winner);
    }
    return nulFirst ? FindMatchAvx2Mode<true, kNonAsciiNone>(set, subj, subjLen, pos, winner)
                    : FindMatchAvx2Mode<false, kNonAsciiNone>(set, subj, subjLen, pos, winner);
}

#endif  // QVKSCAN_X86_64

#if QVKSCAN_NEON
// NEON, the aarch64 baseline: the SSE2 kernel's scheme, 16 units a step. NEON has no
// movemask, so the lane results are narrowed to a nibble per unit (shrn by 4 of the
// byte mask) and the candidates verified from that 64-bit mask.
//   for each block of 16 units: mask = OR over first units f of (unit == f); verify mask
inline int32_t FindMatchNeon(const DelimiterSet *set, const uint16_t *subj, int32_t subjLen, int32_t pos,
                             int32_t *winner)
{
    if (set->nFirsts > kMaxLaneFirsts) {
        return FindMatchFiltered(set, subj, subjLen, pos, winner);
    }
    uint16x8_t firsts[kMaxLaneFirsts];
    for (int32_t k = 0; k < set->nFirsts; ++k) {
        firsts[k] = vdupq_n_u16(set->firsts[k]);
    }
    for (; subjLen - pos >= 16; pos += 16) {
        const uint16x8_t a = vld1q_u16(subj + pos);
        const uint16x8_t b = vld1q_u16(subj + pos + 8);
        uint16x8_t hitA = vdupq_n_u16(0), hitB = vdupq_n_u16(0);
        for (int32_t k = 0; k < set->nFirsts; ++k) {
            hitA = vorrq_u16(hitA, vceqq_u16(a, firsts[k]));
            hitB = vorrq_u16(hitB, vceqq_u16(b, firsts[k]));
        }
        // A byte per unit (0 or 0xFF), then bits 4k..4k+3 of the mask for unit k.
        const uint8x16_t bytes = vcombine_u8(vmovn_u16(hitA), vmovn_u16(hitB));
        const uint64_t nibbles = vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(bytes), 4)), 0);
        if (nibbles != 0) {
            const int32_t at = VerifyCandidates<4>(set, subj, subjLen, pos, nibbles & 0x1111111111111111u, winner);
            if (at >= 0) {
                return at;
            }
        }
    }
    return FindMatchFiltered(set, subj, subjLen, pos, winner);
}
#endif  // QVKSCAN_NEON

// Every kernel on every architecture, so that callers and tests name them alike; those
// not built for the target are never available.
enum Kernel : int32_t { kKernelScalar, kKernelFiltered, kKernelSse2, kKernelAvx2, kKernelNeon, kKernelBest };

// Whether `kernel` is built for this target and runs on this processor.
inline bool KernelAvailable(Kernel kernel)
{
    switch (kernel) {
        case kKernelSse2:
            return QVKSCAN_X86_64 != 0;
        case kKernelAvx2:
#if QVKSCAN_X86_64
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
        case kKernelNeon:
            return QVKSCAN_NEON != 0;
        default:
            return true;
    }
}

// The fastest kernel this processor runs.
inline Kernel BestKernel()
{
#if QVKSCAN_X86_64
    return __builtin_cpu_supports("avx2") ? kKernelAvx2 : kKernelSse2;
#elif QVKSCAN_NEON
    return kKernelNeon;
#else
    return kKernelFiltered;
#endif
}

// The first position >= `pos` where a delimiter matches, with the winner in *winner;
// `subjLen` and *winner == -1 when none does. Every kernel gives the same answer;
// `kernel` must be available (KernelAvailable).
__attribute__((always_inline)) inline int32_t FindMatchWith(Kernel kernel, const DelimiterSet *set,
                                                            const uint16_t *subj, int32_t subjLen, int32_t pos,
                                                            int32_t *winner)
{
    if (kernel == kKernelBest) {
        kernel = BestKernel();
    }
    if (set->count == 0) {
        *winner = -1;
        return subjLen;
    }
    // Short of one AVX2 block, every vector kernel would end in the filtered loop anyway,
    // after its set-up: a short message then costs ~90 instructions less per match
    // (x86-64).
    if (kernel >= kKernelSse2 && subjLen - pos < kShortSpan) {
        return FindMatchFiltered(set, subj, subjLen, pos, winner);
    }
    if (kernel >= kKernelSse2) {
        const int32_t near = ScanPrelude(set, subj, subjLen, &pos, winner);
        if (near >= 0) {
            return near;
        }
    }
    switch (kernel) {
        case kKernelScalar:
            return FindMatchScalar(set, subj, subjLen, pos, winner);
#if QVKSCAN_X86_64
        case kKernelSse2:
            return FindMatchSse2(set, subj, subjLen, pos, winner);
        case kKernelAvx2:
            return FindMatchAvx2(set, subj, subjLen, pos, winner);
#endif
#if QVKSCAN_NEON
        case kKernelNeon:
            return FindMatchNeon(set, subj, subjLen, pos, winner);
#endif
        default:
            return FindMatchFiltered(set, subj, subjLen, pos, winner);
    }
}

inline int32_t FindMatch(const DelimiterSet *set, const uint16_t *subj, int32_t subjLen, int32_t pos, int32_t *winner)
{
    return FindMatchWith(kKernelBest, set, subj, subjLen, pos, winner);
}

inline bool IsSpacer(const DelimiterSet *set, int32_t winner)
{
    return winner >= set->spacerBase;
}

// ---- Short subjects in one pass ----
//
// Most script splits cut a short message at one or two delimiters ("|", ","). Such a
// subject is scanned in one pass: a mask of the positions whose unit is a first unit,
// eight units at a time, then each of those positions in order, verified unless an
// earlier match covers it, each match handed on as it is found:
//
//   candidates = { p : unit[p] is a first unit }     (8 units a compare, the last 8 again)
//   pos = 0
//   for p in candidates, in order:
//       if p >= pos and delimiter w is the first to match at p:
//           match(p, w); pos = p + length of w
//
// These are the matches FindMatchWith gives when called again from the end of each one,
// without its dispatch and set-up per match: on the benchmark's short message (63 units,
// 7 matches, 2 separators) 427 instructions against 1,265 (x86-64).

// Whether a subject of `subjLen` units is scanned in one pass: no longer than a vector
// block, where the vector kernels would end in the filtered loop anyway, and one or two
// first units. Its candidates fit in one 64-bit mask.
inline bool TakesOnePass(const DelimiterSet *set, int32_t subjLen)
{
    static_assert(kShortSpan <= 64, "a subject taken in one pass has a bit per unit in a uint64_t");
    return subjLen <= kShortSpan && (set->nFirsts == 1 || set->nFirsts == 2);
}

// The first units, as each build compares them.
struct FirstUnits {
    uint16_t f0, f1;  // f1 == f0 for one first unit
#if QVKSCAN_X86_64
    __m128i v0, v1;
#elif QVKSCAN_NEON
    uint16x8_t v0, v1;
#endif
};

inline FirstUnits FirstUnitsOf(const DelimiterSet *set)
{
    FirstUnits f;
    f.f0 = set->firsts[0];
    f.f1 = set->firsts[set->nFirsts - 1];
#if QVKSCAN_X86_64
    f.v0 = _mm_set1_epi16((short)f.f0);
    f.v1 = _mm_set1_epi16((short)f.f1);
#elif QVKSCAN_NEON
    f.v0 = vdupq_n_u16(f.f0);
    f.v1 = vdupq_n_u16(f.f1);
#endif
    return f;
}

// Bit k set when at[k] is a first unit, for k < 8.
__attribute__((always_inline)) inline uint32_t FirstUnitsIn8(const FirstUnits *f, const uint16_t *at)
{
#if QVKSCAN_X86_64
    const __m128i u = _mm_loadu_si128((const __m128i *)at);
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi16(u, f->v0), _mm_cmpeq_epi16(u, f->v1));
    return (uint32_t)_mm_movemask_epi8(_mm_packs_epi16(hit, hit)) & 0xFFu;
#elif QVKSCAN_NEON
    static const uint8_t kBits[8] = {1, 2, 4, 8, 16, 32, 64, 128};
    const uint16x8_t u = vld1q_u16(at);
    const uint16x8_t hit = vorrq_u16(vceqq_u16(u, f->v0), vceqq_u16(u, f->v1));
    return vaddv_u8(vand_u8(vmovn_u16(hit), vld1_u8(kBits)));
#else
    uint32_t mask = 0;
    for (int32_t k = 0; k < 8; ++k) {
        mask |= (uint32_t)(at[k] == f->f0 || at[k] == f->f1) << k;
    }
    return mask;
#endif
}

// Bit p set when unit p of the subject is a first unit. Blocks of 8 from the start, and
// the last 8 units once more (setting again the bits they share with the block before);
// a subject shorter than 8, unit by unit. Nothing is read past the subject's end.
inline uint64_t FirstUnitMask(const FirstUnits *f, const uint16_t *subj, int32_t subjLen)
{
    uint64_t mask = 0;
    if (subjLen < 8) {
        for (int32_t p = 0; p < subjLen; ++p) {
            mask |= (uint64_t)(subj[p] == f->f0 || subj[p] == f->f1) << p;
        }
        return mask;
    }
    int32_t at = 0;
    for (; at + 8 <= subjLen; at += 8) {
        mask |= (uint64_t)FirstUnitsIn8(f, subj + at) << at;
    }
    if (at < subjLen) {
        mask |= (uint64_t)FirstUnitsIn8(f, subj + subjLen - 8) << (subjLen - 8);
    }
    return mask;
}

// Calls `onMatch(pos, winner)` for every match of a subject that TakesOnePass accepts, in
// order: the first from position 0, each later one from the end of the one before.
template <typename OnMatch>
__attribute__((always_inline)) inline void ScanOnePass(const DelimiterSet *set, const uint16_t *subj, int32_t subjLen,
                                                       OnMatch &&onMatch)
{
    const FirstUnits f = FirstUnitsOf(set);
    int32_t pos = 0;
    for (uint64_t mask = FirstUnitMask(&f, subj, subjLen); mask != 0; mask &= mask - 1) {
        const auto at = (int32_t)__builtin_ctzll(mask);
        const int32_t winner = at >= pos ? MatchAt(set, subj, subjLen, at) : -1;
        if (winner >= 0) {
            onMatch(at, winner);
            pos = at + set->items[winner].len;
        }
    }
}

// ---- The element rule ----
//
// What one match adds to the result, in this order: the pending piece [startGood,
// matchPos) when it is non-empty or empty pieces are kept (keepNulls != 0), then the
// spacer itself when the winner is a spacer; a separator adds nothing of its own. After
// the last match, what is left of the subject is a piece only when it is non-empty,
// whatever keepNulls says. Written here once: the library's counting and storing passes
// and the fuzz target all go through these, inlined, so that the hot loops pay nothing
// for the callbacks. `piece(from, to)` and `spacer()` return false to stop; so does the
// rule then.
template <typename Piece, typename Spacer>
__attribute__((always_inline)) inline bool MatchElements(int32_t startGood, int32_t matchPos, bool isSpacer,
                                                         int32_t keepNulls, Piece &&piece, Spacer &&spacer)
{
    if ((matchPos > startGood || keepNulls != 0) && !piece(startGood, matchPos)) {
        return false;
    }
    return !isSpacer || spacer();
}

template <typename Piece>
__attribute__((always_inline)) inline bool TailElements(int32_t startGood, int32_t subjLen, Piece &&piece)
{
    return startGood >= subjLen || piece(startGood, subjLen);
}

// How many elements one match adds (0, 1 or 2), and what is left after the last (0 or 1);
// unsigned, so that adding them to a 64-bit total needs no sign extension.
__attribute__((always_inline)) inline uint32_t MatchElementCount(int32_t startGood, int32_t matchPos, bool isSpacer,
                                                                 int32_t keepNulls)
{
    uint32_t n = 0;
    auto count = [&n](auto...) {
        n++;
        return true;
    };
    MatchElements(startGood, matchPos, isSpacer, keepNulls, count, count);
    return n;
}

__attribute__((always_inline)) inline uint32_t TailElementCount(int32_t startGood, int32_t subjLen)
{
    uint32_t n = 0;
    TailElements(startGood, subjLen, [&n](int32_t, int32_t) {
        n++;
        return true;
    });
    return n;
}

}  // namespace qvkscan

#endif  // QVKSCAN_H
