// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// What the benchmark's and the tests' builds of the library add; the production library
// (neither QVK_BENCH_HOOKS nor QVK_TEST_HOOKS defined) gets nothing from here but a
// QVK_COUNT_SPLIT that does nothing.
//
// Owns: the test build's count of splits that never returned, and what it exports of the
// counts kept where they are made (GC-unsafe regions, fallbacks: reliances.h).
// Uses: everything above it, the GC-unsafe bracket of reliances.h included.
// Must not be touched by: the library's own parts; only the boundary calls QVK_COUNT_SPLIT.
#ifndef QVK_INTERNAL_HOOKS_H
#define QVK_INTERNAL_HOOKS_H

#ifndef QVK_INTERNAL_SPLIT_H
#error "Engine/internal/hooks.h needs Engine/internal/split.h included before it"
#endif

// A part of one translation unit, with internal linkage: no definition here can break
// the one-definition rule.
// NOLINTBEGIN(misc-definitions-in-headers)
#ifdef QVK_BENCH_HOOKS
namespace
{

// The per-piece creation path alone, for the benchmark's native floor: stores the pieces
// bounds[2i] .. bounds[2i] + bounds[2i + 1] of `str` exactly as a split does, no scanning:
// the split's own domain state and refusals, per-piece path and tail.
MonoException *MakePiecesUnsafe(MonoString *str, MonoArray *bounds, MonoArray **outArray)
{
    MonoDomain *domain = mono_domain_get();
    DomainState state;
    MonoException *except = DomainStateFor(domain, &state);
    if (except != nullptr) {
        return except;
    }
    const DomainState *ds = &state;
    const gunichar2 *subj = mono_string_chars(str);
    const uintptr_t nPieces = mono_array_length(bounds) / 2;
    const int32_t *b = mono_array_addr(bounds, int32_t, 0);
    except = StoreResult(domain, ds, str, (int64_t)nPieces, 0, outArray, [&](StorePass *sp) {
        MonoException *stopped = nullptr;
        for (uintptr_t i = 0; stopped == nullptr && i < nPieces; ++i) {
            stopped = StorePiece(sp, subj + b[2 * i], b[2 * i + 1]);
        }
        return stopped;
    });
    KeepStateAlive(&state);
    return except;
}

}  // namespace

// The benchmark's native floor: QVKBenchMakePieces(delegate, str, bounds, out).
extern "C" QVK_API MonoException *QVKBenchMakePieces(MonoDelegate * /*delegate*/, MonoString *str, MonoArray *bounds,
                                                     MonoArray **outArray)
{
    GcUnsafeRegion region;
    EnterGcUnsafe(&region);
    MonoException *except = MakePiecesUnsafe(str, bounds, outArray);
    LeaveGcUnsafe(&region);
    return except;
}
#endif  // QVK_BENCH_HOOKS

#ifdef QVK_TEST_HOOKS
namespace
{
std::atomic<int32_t> unreturnedSplits;
}  // namespace

// Splits that entered and have not returned: the test build's evidence that nothing the
// runtime raises (an abort above all) unwinds through the library's frames.
extern "C" QVK_API int32_t QVKTestUnreturnedCalls()
{
    return unreturnedSplits.load();
}
#define QVK_COUNT_SPLIT(delta) unreturnedSplits.fetch_add(delta)

// GC-unsafe regions entered for real, by every entry point (see EnterGcUnsafe).
extern "C" QVK_API int32_t QVKTestRegionsEntered()
{
    return regionsEntered.load();
}

// How often the fallback of the reliance numbered `reliance` (reliances.h) was taken; -1
// for a number of none.
extern "C" QVK_API int32_t QVKTestFallbacksTaken(int32_t reliance)
{
    return reliance >= 1 && reliance <= kReliances ? fallbacksTaken[reliance].load() : -1;
}

// 1 when this build leaves the reliance untried (QVK_PUBLIC_API_ONLY), 0 when it tries it.
extern "C" QVK_API int32_t QVKTestLeavesUntried(int32_t reliance)
{
    return Tried(reliance) ? 0 : 1;
}

// Slots claimed by a writer (their sequence odd) and not given back: with no split in
// flight there must be none, or a domain would be left without its state for good, and
// every other writer of the slot waiting.
extern "C" QVK_API int32_t QVKTestSlotsBeingFilled()
{
    int32_t n = 0;
    for (const DomainSlot &slot : domainSlots) {
        n += (slot.seq.load() & 1) != 0 ? 1 : 0;
    }
    return n;
}
#else
#define QVK_COUNT_SPLIT(delta) ((void)0)
#endif

// NOLINTEND(misc-definitions-in-headers)

#endif  // QVK_INTERNAL_HOOKS_H
