// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// Splitting: the delimiters' snapshot, the counting pass that sizes the result, and the
// storing pass that fills it.
//
// Which loops run: the counting pass (CountElements) takes one of three, and the storing
// pass (StoreElements) replays what it recorded and scans on from where it stopped.
//
//   delimiters unwrapped        counting pass          storing pass
//   a snapshot, short subject   CountOnePass           the replay of every match
//   a snapshot, any other       CountSnapshotMatches   the replay of the first 1,024
//                                                      matches, then NextMatch and
//                                                      StoreMatch from the next one
//   over 256: no snapshot       CountListMatches       NextMatch and StoreMatch from 0
//
// A short subject is one of up to 64 units whose delimiters start with one or two distinct
// units (qvkscan::TakesOnePass). The replay is StageRecordedMatches when the domain has its
// boxing pass (the pieces staged as strings, boxed by the pass at the end: Publish), and
// StoreMatch per recorded match otherwise (each piece boxed as it is made:
// NewBoxedLSLString). Every storing pass ends with the piece after the last match. Each loop
// counts or makes its elements by the one element rule (qvkscan::MatchElements and
// TailElements).
//
// Owns: nothing that outlives a call; every buffer is on the calling thread's stack.
// Uses: reliances.h (the calling thread's stack, for the store of the result), runtime.h,
// binding.h, domains.h (the calling domain's state), pieces.h (making and unwrapping boxed
// LSL strings), qvkscan.h (finding matches in code units, the element rule).
// Must not be touched by: outside it, only the entry point calls in (SplitUnsafe), and the
// benchmark's hook, which makes pieces at given bounds through the split's own tail and
// per-piece path (StoreResult, StorePiece), with the domain's state as a split copies it.
#ifndef QVK_INTERNAL_SPLIT_H
#define QVK_INTERNAL_SPLIT_H

#ifndef QVK_INTERNAL_PIECES_H
#error "Engine/internal/split.h needs Engine/internal/pieces.h included before it"
#endif
#ifndef QVKSCAN_H
#error "Engine/internal/split.h needs Engine/internal/qvkscan.h included before it"
#endif

// A part of one translation unit, with internal linkage: no definition here can break
// the one-definition rule.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace
{

// ---- Delimiters ----

// Unwrapped delimiters, taken once per call: nothing the call does can change what a
// boxed LSL string holds, and the per-position unwrap costs ~200 ns per delimiter (Mono
// 6.8, x86-64). 256 covers any list a script builds (LSL caps both lists at 8) in 6 KB of
// stack; a call with more usable delimiters scans the lists themselves instead.
constexpr int32_t kMaxSnapshot = 256;

struct DelimiterSnapshot {
    qvkscan::Delimiter items[kMaxSnapshot];
    // The list elements themselves: spacers are stored as these very objects. The
    // interior pointers in `items` pin the strings; the lists keep all of them alive.
    MonoObject *elems[kMaxSnapshot];
    int32_t count;
};

// Appends the usable delimiters of `list`; false when they do not all fit.
bool SnapshotList(MonoArray *list, const DomainState *ds, DelimiterSnapshot *snap)
{
    const uintptr_t n = mono_array_length(list);
    // The elements in place, read one by one as mono_array_get reads them, with one call
    // for their address instead of one per element.
    MonoObject *const *elems = n == 0 ? nullptr : mono_array_addr(list, MonoObject *, 0);
    for (uintptr_t i = 0; i < n; ++i) {
        MonoObject *elem = elems[i];
        MonoString *s = BoxedLSLString2SysString(elem, ds);
        const int32_t len = s == nullptr ? 0 : mono_string_length(s);
        if (len <= 0) {
            continue;
        }
        if (snap->count == kMaxSnapshot) {
            return false;
        }
        snap->items[snap->count] = {mono_string_chars(s), len};
        snap->elems[snap->count] = elem;
        snap->count++;
    }
    return true;
}

// One delimiter match: where, how long, and the spacer object (NULL for a separator).
struct Match {
    int32_t pos;
    int32_t len;
    MonoObject *spacer;
};

// Where matches come from: the snapshot, or the lists themselves when it overflowed.
struct MatchSource {
    const DelimiterSnapshot *snap;  // NULL: scan `separators` and `spacers` directly
    qvkscan::DelimiterSet set;
    qvkscan::Kernel kernel;  // resolved once per call
    MonoArray *separators;
    MonoArray *spacers;
    const DomainState *ds;  // the calling domain's vtables, to recognise boxed LSL strings
};

// The length of the first element of `list` that matches at `pos`, 0 if none.
int32_t FirstListMatch(MonoArray *list, const DomainState *ds, const gunichar2 *subj, int32_t subjLen, int32_t pos,
                       MonoObject **elemOut)
{
    const uintptr_t n = mono_array_length(list);
    for (uintptr_t i = 0; i < n; ++i) {
        MonoObject *elem = mono_array_get(list, MonoObject *, i);
        MonoString *s = BoxedLSLString2SysString(elem, ds);
        const int32_t len = s == nullptr ? 0 : mono_string_length(s);
        if (len > 0 && len <= subjLen - pos && memcmp(mono_string_chars(s), subj + pos, 2 * (size_t)len) == 0) {
            *elemOut = elem;
            return len;
        }
    }
    return 0;
}

// The match at `pos` of the snapshot's delimiter `winner`.
Match SnapshotMatch(const MatchSource *src, int32_t pos, int32_t winner)
{
    MonoObject *spacer = qvkscan::IsSpacer(&src->set, winner) ? src->snap->elems[winner] : nullptr;
    return {pos, src->set.items[winner].len, spacer};
}

// The first match at or after `pos`; pos == subjLen when there is none.
Match NextMatch(const MatchSource *src, const gunichar2 *subj, int32_t subjLen, int32_t pos)
{
    if (src->snap != nullptr) {
        int32_t winner;
        const int32_t at = qvkscan::FindMatchWith(src->kernel, &src->set, subj, subjLen, pos, &winner);
        return winner < 0 ? Match{subjLen, 0, nullptr} : SnapshotMatch(src, at, winner);
    }
    for (; pos < subjLen; ++pos) {
        MonoObject *elem = nullptr;
        int32_t len = FirstListMatch(src->separators, src->ds, subj, subjLen, pos, &elem);
        if (len > 0) {
            return {pos, len, nullptr};
        }
        len = FirstListMatch(src->spacers, src->ds, subj, subjLen, pos, &elem);
        if (len > 0) {
            return {pos, len, elem};
        }
    }
    return {subjLen, 0, nullptr};
}

// Matches found by the counting pass in the snapshot, replayed by the storing pass so that
// a call with few pieces scans its subject once: the position and the winner's index, from
// which its length and object follow. 1,024 x 8 bytes of stack; a call with more matches
// scans the rest of its subject a second time (the direct scan of the lists always does).
constexpr int32_t kMaxRecorded = 1024;

struct Recorded {
    int32_t pos;
    int32_t winner;
};

struct CountPass {
    Recorded recorded[kMaxRecorded];
    int32_t nRecorded;
    int32_t resumePos;  // where the storing pass scans on after the replay; -1: nothing left
    int64_t nElements;  // 64 bits: up to 2 x subject length
};

// A short subject's matches, found in one pass (qvkscan::ScanOnePass) and all recorded: it
// has fewer than kMaxRecorded. Out of line: inlined beside the kernels' loop, its code made
// the compiler keep that loop in registers worse (on a 4 K subject with 746 matches, about
// 15 instructions a match more, x86-64).
__attribute__((noinline)) void CountOnePass(const MatchSource *src, const gunichar2 *subj, int32_t subjLen,
                                            int32_t keepNulls, CountPass *pass)
{
    static_assert(qvkscan::kShortSpan <= kMaxRecorded, "every match of a subject taken in one pass is recorded");
    int32_t startGood = 0;
    int32_t nRecorded = 0;
    int64_t nElements = 0;
    qvkscan::ScanOnePass(&src->set, subj, subjLen, [&](int32_t at, int32_t winner) {
        pass->recorded[nRecorded++] = {at, winner};
        nElements += qvkscan::MatchElementCount(startGood, at, qvkscan::IsSpacer(&src->set, winner), keepNulls);
        startGood = at + src->set.items[winner].len;
    });
    pass->nRecorded = nRecorded;
    pass->nElements = nElements + qvkscan::TailElementCount(startGood, subjLen);
}

// The counts are kept in locals and written to `pass` at the end: `pass` is handed to
// CountOnePass too, and once its address escapes a call, every call to a kernel out of
// line would make the compiler store and reload counts kept in `pass` around it.
void CountSnapshotMatches(const MatchSource *src, const gunichar2 *subj, int32_t subjLen, int32_t keepNulls,
                          CountPass *pass)
{
    const qvkscan::Kernel kernel = src->kernel;
    int32_t startGood = 0;
    int32_t nRecorded = 0;
    int32_t resumePos = -1;
    int64_t nElements = 0;
    for (;;) {
        int32_t winner;
        const int32_t at = qvkscan::FindMatchWith(kernel, &src->set, subj, subjLen, startGood, &winner);
        if (winner < 0) {
            break;
        }
        if (nRecorded < kMaxRecorded) {
            pass->recorded[nRecorded++] = {at, winner};
        } else if (resumePos < 0) {
            resumePos = startGood;
        }
        nElements += qvkscan::MatchElementCount(startGood, at, qvkscan::IsSpacer(&src->set, winner), keepNulls);
        startGood = at + src->set.items[winner].len;
    }
    pass->nRecorded = nRecorded;
    pass->resumePos = resumePos;
    pass->nElements = nElements + qvkscan::TailElementCount(startGood, subjLen);
}

void CountListMatches(const MatchSource *src, const gunichar2 *subj, int32_t subjLen, int32_t keepNulls,
                      CountPass *pass)
{
    pass->resumePos = 0;
    int32_t startGood = 0;
    for (;;) {
        const Match m = NextMatch(src, subj, subjLen, startGood);
        if (m.pos >= subjLen) {
            break;
        }
        pass->nElements += qvkscan::MatchElementCount(startGood, m.pos, m.spacer != nullptr, keepNulls);
        startGood = m.pos + m.len;
    }
    pass->nElements += qvkscan::TailElementCount(startGood, subjLen);
}

void CountElements(const MatchSource *src, const gunichar2 *subj, int32_t subjLen, int32_t keepNulls, CountPass *pass)
{
    pass->nRecorded = 0;
    pass->resumePos = -1;
    pass->nElements = 0;
    if (src->snap != nullptr && qvkscan::TakesOnePass(&src->set, subjLen)) {
        CountOnePass(src, subj, subjLen, keepNulls, pass);
    } else if (src->snap != nullptr) {
        CountSnapshotMatches(src, subj, subjLen, keepNulls, pass);
    } else {
        CountListMatches(src, subj, subjLen, keepNulls, pass);
    }
}

// New references are staged here and copied into the result array with one barriered copy
// per batch: mono_gc_wbarrier_arrayref_copy costs ~1.3 ns per element against ~35 ns for
// a mono_array_setref each (Mono 6.8, x86-64). The buffer is on the stack, where the
// conservative scan sees every staged reference. 64 is where the per-batch cost stopped
// mattering.
constexpr int32_t kStageSize = 64;

struct StorePass {
    MonoDomain *domain;
    const DomainState *ds;
    MonoArray *out;
    uintptr_t capacity;  // exactly what the counting pass found
    uintptr_t nOutput;   // elements copied into `out`
    int32_t nStaged;
    int32_t startGood;
    int32_t keepNulls;
    bool boxLater;      // pieces are stored as strings for the boxing pass
    uintptr_t nPieces;  // pieces stored (spacers are not)
    MonoObject *staged[kStageSize];
};

void StartStorePass(StorePass *sp, MonoDomain *domain, const DomainState *ds, MonoArray *out, uintptr_t capacity,
                    int32_t keepNulls)
{
    sp->domain = domain;
    sp->ds = ds;
    sp->out = out;
    sp->capacity = capacity;
    sp->nOutput = 0;
    sp->nStaged = 0;
    sp->startGood = 0;
    sp->keepNulls = keepNulls;
    sp->boxLater = ds->boxPass != nullptr;
    sp->nPieces = 0;
}

void FlushStaged(StorePass *sp)
{
    // The barriered copy records every new reference for the collector: `out` may
    // already be old or live in the large-object space, where a plain store is lost.
    mono_gc_wbarrier_arrayref_copy(mono_array_addr(sp->out, MonoObject *, sp->nOutput), sp->staged, sp->nStaged);
    sp->nOutput += sp->nStaged;
    sp->nStaged = 0;
}

// The storing pass found more elements than the counting pass: only possible in the
// direct-scan mode, when managed code changed the lists in the middle of the call.
MonoException *ListsChangedException()
{
    return Refusal("InvalidOperationException", "ParseString2List: the delimiter lists changed during the call");
}

bool HasRoom(const StorePass *sp)
{
    return sp->nOutput + (uintptr_t)sp->nStaged < sp->capacity;
}

// Stages one reference (a stack slot: no barrier until the flush).
inline void Stage(StorePass *sp, MonoObject *obj)
{
    sp->staged[sp->nStaged] = obj;
    if (++sp->nStaged == kStageSize) {
        FlushStaged(sp);
    }
}

MonoException *StorePiece(StorePass *sp, const gunichar2 *from, int32_t len)
{
    if (!HasRoom(sp)) {
        return ListsChangedException();
    }
    MonoObject **slot = &sp->staged[sp->nStaged];
    if (sp->boxLater) {
        *slot = (MonoObject *)NewPieceString(sp->domain, sp->ds, from, len);
        if (*slot == nullptr) {
            return OutOfMemory(sp->ds);
        }
    } else {
        MonoException *except = NewBoxedLSLString(sp->domain, sp->ds, from, len, slot);
        if (except != nullptr) {
            return except;
        }
    }
    sp->nPieces++;
    sp->nStaged++;
    if (sp->nStaged == kStageSize) {
        FlushStaged(sp);
    }
    return nullptr;
}

MonoException *StoreSpacer(StorePass *sp, MonoObject *spacer)
{
    if (!HasRoom(sp)) {
        return ListsChangedException();
    }
    Stage(sp, spacer);
    return nullptr;
}

// The replay of the recorded matches when pieces are staged as strings for the boxing
// pass: the hot loop of most splits, kept free of what the general path needs. The
// counting pass found exactly these elements in the same snapshot, so no room check.
MonoException *StageRecordedMatches(StorePass *sp, const MatchSource *src, const gunichar2 *subj, const CountPass *pass)
{
    const qvkscan::Delimiter *items = src->set.items;
    MonoObject *const *elems = src->snap->elems;
    const int32_t spacerBase = src->set.spacerBase;  // IsSpacer's, loaded once
    const bool keepNulls = sp->keepNulls != 0;
    int32_t startGood = sp->startGood;
    for (int32_t i = 0; i < pass->nRecorded; ++i) {
        const int32_t pos = pass->recorded[i].pos;
        const int32_t winner = pass->recorded[i].winner;
        auto stagePiece = [sp, subj](int32_t from, int32_t to) {
            MonoString *piece = NewPieceString(sp->domain, sp->ds, subj + from, to - from);
            if (piece == nullptr) {
                return false;
            }
            Stage(sp, (MonoObject *)piece);
            sp->nPieces++;
            return true;
        };
        auto stageSpacer = [sp, elems, winner] {
            Stage(sp, elems[winner]);
            return true;
        };
        if (!qvkscan::MatchElements(startGood, pos, winner >= spacerBase, keepNulls, stagePiece, stageSpacer)) {
            return OutOfMemory(sp->ds);
        }
        startGood = pos + items[winner].len;
    }
    sp->startGood = startGood;
    return nullptr;
}

// StorePiece of `subj`'s units [from, to), as the element rule's callbacks take it: true
// to go on; false when it failed, *except then holding what stopped it.
bool TryStorePiece(StorePass *sp, const gunichar2 *subj, int32_t from, int32_t to, MonoException **except)
{
    *except = StorePiece(sp, subj + from, to - from);
    return *except == nullptr;
}

MonoException *StoreMatch(StorePass *sp, const gunichar2 *subj, const Match *m)
{
    MonoException *except = nullptr;
    qvkscan::MatchElements(
        sp->startGood, m->pos, m->spacer != nullptr, sp->keepNulls,
        [&](int32_t from, int32_t to) { return TryStorePiece(sp, subj, from, to, &except); },
        [&] {
            except = StoreSpacer(sp, m->spacer);
            return except == nullptr;
        });
    sp->startGood = m->pos + m->len;
    return except;
}

MonoException *StoreElements(StorePass *sp, const MatchSource *src, const gunichar2 *subj, int32_t subjLen,
                             const CountPass *pass)
{
    MonoException *except = nullptr;
    if (sp->boxLater && src->snap != nullptr) {
        except = StageRecordedMatches(sp, src, subj, pass);
    } else {
        for (int32_t i = 0; except == nullptr && i < pass->nRecorded; ++i) {
            const Match m = SnapshotMatch(src, pass->recorded[i].pos, pass->recorded[i].winner);
            except = StoreMatch(sp, subj, &m);
        }
    }
    if (pass->resumePos >= 0) {
        while (except == nullptr) {
            const Match m = NextMatch(src, subj, subjLen, sp->startGood);
            if (m.pos >= subjLen) {
                break;
            }
            except = StoreMatch(sp, subj, &m);
        }
    }
    if (except == nullptr) {
        qvkscan::TailElements(sp->startGood, subjLen,
                              [&](int32_t from, int32_t to) { return TryStorePiece(sp, subj, from, to, &except); });
    }
    if (except == nullptr && sp->nOutput + (uintptr_t)sp->nStaged != sp->capacity) {
        except = ListsChangedException();
    }
    return except;
}

// Stores a result in the caller's variable.
inline void StoreOutArray(MonoArray **outArray, MonoArray *result)
{
    if (IsOnCallingThreadStack(outArray)) {
        // A slot of a live frame of this thread (an `out` local, the usual case), which the
        // collector's scan of the stack finds: no barrier, as for managed code's locals.
        *outArray = result;
    } else {
        // Anywhere else, a field of an old or large object above all (an `out` argument can
        // name one), only the barrier tells the collector that it now refers to `result`;
        // and on a thread whose stack is not known (reliances.h, 12).
        QVK_COUNT_FALLBACK(12);
        mono_gc_wbarrier_generic_store(outArray, (MonoObject *)result);
    }
}

// Hands a complete result to the caller: the boxing pass takes the last staged batch
// itself and stores the result (through its own barrier); otherwise the batch is copied
// in here and the result stored by StoreOutArray.
MonoException *Publish(StorePass *sp, MonoArray **outArray)
{
    if (sp->boxLater && sp->nPieces > 0) {
        return BoxPieces(sp->ds, sp->out, sp->staged, sp->nStaged, outArray);
    }
    if (sp->nStaged > 0) {
        FlushStaged(sp);
    }
    StoreOutArray(outArray, sp->out);
    return nullptr;
}

// The delimiters of both lists, unwrapped into `snap` when they fit.
void PrepareMatchSource(MatchSource *src, DelimiterSnapshot *snap, MonoArray *separators, MonoArray *spacers,
                        const DomainState *ds)
{
    snap->count = 0;
    src->snap = snap;
    src->separators = separators;
    src->spacers = spacers;
    src->ds = ds;
    src->set.items = snap->items;
    src->kernel = qvkscan::BestKernel();
    const bool fits = SnapshotList(separators, ds, snap);
    src->set.spacerBase = snap->count;
    if (fits && SnapshotList(spacers, ds, snap)) {
        src->set.count = snap->count;
        qvkscan::PrepareDelimiterSet(&src->set);
    } else {
        src->snap = nullptr;
    }
}

MonoArray *NewResultArray(const DomainState *ds, int64_t nElements)
{
    return (uint64_t)nElements > UINTPTR_MAX / sizeof(MonoObject *)
               ? nullptr
               : mono_array_new_specific(ds->objectArrayVTable, (uintptr_t)nElements);
}

// The rest of a call once its elements are counted: the result array at exactly that
// size, the store pass that `store(&sp)` runs over it, the hand-over to the caller, and
// `str` kept alive, whose units the pass reads. Inlined: the split and the benchmark's
// per-piece floor share it and pay nothing for the callback.
template <typename Store>
__attribute__((always_inline)) inline MonoException *StoreResult(MonoDomain *domain, const DomainState *ds,
                                                                 MonoString *str, int64_t nElements, int32_t keepNulls,
                                                                 MonoArray **outArray, Store &&store)
{
    MonoArray *out = NewResultArray(ds, nElements);
    if (out == nullptr) {
        return OutOfMemory(ds);
    }
    StorePass sp;
    StartStorePass(&sp, domain, ds, out, (uintptr_t)nElements, keepNulls);
    MonoException *except = store(&sp);
    if (except == nullptr) {
        except = Publish(&sp, outArray);
    }
    KeepAlive(str);
    KeepAlive(out);
    return except;
}

// The empty subject's result, whatever the lists hold: the element rule makes nothing of
// it (no match, and no piece after the last), so neither list is looked at. `spare` is
// the domain's spare out-of-memory exception.
inline MonoException *StoreEmptyResult(MonoVTable *objectArrayVTable, MonoObject *spare, MonoArray **outArray)
{
    MonoArray *out = mono_array_new_specific(objectArrayVTable, 0);
    if (out == nullptr) {
        return OutOfMemory(spare);
    }
    StoreOutArray(outArray, out);
    return nullptr;
}

// A split in the calling domain of a subject of `subjLen` units, with the domain's state
// copied here from its slot or made. Apart from SplitUnsafe, so that the empty subject's
// call does not pay for this frame (15 KB of buffers).
__attribute__((noinline)) MonoException *SplitInDomain(MonoDomain *domain, MonoString *str, int32_t subjLen,
                                                       MonoArray *separators, MonoArray *spacers, int32_t keepNulls,
                                                       MonoArray **outArray)
{
    DomainState state;
    MonoException *except = DomainStateFor(domain, &state);
    if (except != nullptr) {
        return except;
    }
    const DomainState *ds = &state;
    if (subjLen == 0) {
        return StoreEmptyResult(ds->objectArrayVTable, ds->outOfMemory, outArray);
    }
    const gunichar2 *subj = mono_string_chars(str);

    DelimiterSnapshot snap;
    MatchSource src;
    PrepareMatchSource(&src, &snap, separators, spacers, ds);
    CountPass pass;
    CountElements(&src, subj, subjLen, keepNulls, &pass);
    except = StoreResult(domain, ds, str, pass.nElements, keepNulls, outArray,
                         [&](StorePass *sp) { return StoreElements(sp, &src, subj, subjLen, &pass); });
    KeepStateAlive(&state);
    return except;
}

// One split, its arguments already checked by the entry point: none is NULL and the
// binding holds. The empty subject in a domain that has split before costs the call's
// fixed work alone: the two words of the domain's state it needs, the result array and
// the store.
MonoException *SplitUnsafe(MonoString *str, MonoArray *separators, MonoArray *spacers, int32_t keepNulls,
                           MonoArray **outArray)
{
    MonoDomain *domain = mono_domain_get();
    const int32_t subjLen = mono_string_length(str);
    EmptyResultState empty;
    if (subjLen == 0 && ReadEmptyResultState(domain, &empty)) {
        return StoreEmptyResult(empty.objectArrayVTable, empty.outOfMemory, outArray);
    }
    return SplitInDomain(domain, str, subjLen, separators, spacers, keepNulls, outArray);
}

}  // namespace

// NOLINTEND(misc-definitions-in-headers)

#endif  // QVK_INTERNAL_SPLIT_H
