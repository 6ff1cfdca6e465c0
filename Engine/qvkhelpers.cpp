// qvkhelpers: the library's one translation unit.
//
// Threading contract of every entry point: the host may enter it GC-safe (an internal
// call bound with mono_add_internal_call) or GC-unsafe (a raw internal call). Several
// embedding functions used here do not switch thread state themselves and abort the
// process if a collection starts while the thread is GC-safe, so each entry point that
// touches runtime objects does that work inside one GC-unsafe region of its own. Inside
// it the collector stops this thread at safe points and scans its stack and registers
// conservatively: a runtime object referenced from a local here stays alive and pinned.
#include "qvkhelpers.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <glib.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/class.h>
#include <mono/metadata/exception.h>
#include <mono/metadata/loader.h>
#include <mono/metadata/object.h>
#include <mono/metadata/reflection.h>

#include "qvkscan.h"

extern "C" {
// Exported by the runtime; their header is not installed. `stackdata` is the address of
// a local of the caller, `cookie` what enter returned (NULL when the thread already was
// GC-unsafe, which makes the pair a no-op and nesting safe).
gpointer mono_threads_enter_gc_unsafe_region(gpointer *stackdata);
void mono_threads_exit_gc_unsafe_region(gpointer cookie, gpointer *stackdata);
}

// Fails like g_assert (location, function, condition text, abort), with the condition
// text spelled out so that it reads the same whatever the code formatter does.
#define QVK_ASSERT(cond, text)                                                           \
    do {                                                                                 \
        if (G_UNLIKELY(!(cond))) {                                                       \
            g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC, text); \
        }                                                                                \
    } while (0)

namespace
{

// ---- Type cache: written by QVKHelperInitialize before any split, then read-only. ----

MonoClass *lslStringClass;
MonoClassField *lslStringValueField;
MonoMethod *lslStringCtorString;

// Derived from the three above at initialisation, so that a split makes no lookups.
// The constructor's native thunk takes the box itself as `this` and runs the constructor
// on it in place; it costs about half of mono_runtime_invoke and returns the very
// exception object the constructor threw.
using LSLStringCtorThunk = void (*)(MonoObject *boxedThis, MonoString *arg, MonoException **exc);
LSLStringCtorThunk lslStringCtorThunk;
MonoDomain *cacheDomain;        // the domain the vtables below belong to
MonoVTable *lslStringVTable;    // boxed LSL string in cacheDomain
MonoClass *sysStringClass;      // the runtime's string class
MonoVTable *sysStringVTable;    // runtime string in cacheDomain
MonoClass *objectArrayClass;    // object[]
MonoVTable *objectArrayVTable;  // object[] in cacheDomain
// Where "m_string" lives in a boxed LSL string, as the field handle reports it: reading
// there is what mono_field_get_value does, without its ~45 ns of thread-state wrapper.
uint32_t lslStringValueOffset;
bool lslStringIsValueType;
// A GC handle on an OutOfMemoryException made at initialisation in cacheDomain: once the
// heap is exhausted, making a new exception object fails too, and the runtime aborts the
// process in mono_get_exception_out_of_memory. The runtime keeps such a spare for itself.
uint32_t outOfMemoryHandle;

// Published last by the initialiser; splits refuse to run before it is set.
std::atomic<bool> lslStringReady{false};

constexpr int32_t kMaskBytes = 128;  // cpu_set_t: 1,024 CPUs
static_assert(sizeof(cpu_set_t) == kMaskBytes, "the mask is the system library's cpu_set_t");

// Keeps `obj` in a register or stack slot up to this point, so that the conservative
// scan still sees the base pointer of an object whose interior we have been reading.
inline void KeepAlive(const void *obj)
{
    __asm__ volatile("" : : "g"(obj) : "memory");
}

MonoVTable *VTableIn(MonoDomain *domain, MonoClass *klass, MonoVTable *cached)
{
    return domain == cacheDomain ? cached : mono_class_vtable(domain, klass);
}

// True when `obj` (not NULL) is of class `klass`. Every embedding accessor costs ~40 ns
// (a thread-state wrapper per call), so the object header's vtable is compared with the
// one cached for the usual domain first; the low bits the collector may borrow are masked.
// Any other vtable (another class, or the same class in another domain) asks the runtime.
bool IsOfClass(MonoObject *obj, MonoClass *klass, MonoVTable *cachedVTable)
{
    const uintptr_t vtable = (uintptr_t)obj->vtable & ~(uintptr_t)7;
    return vtable == (uintptr_t)cachedVTable || mono_object_get_class(obj) == klass;
}

bool IsSysString(MonoObject *obj)
{
    if (IsOfClass(obj, sysStringClass, sysStringVTable)) {
        return true;
    }
    MonoType *sysStringType = mono_class_get_type(mono_object_get_class(obj));
    return mono_type_get_type(sysStringType) == MONO_TYPE_STRING;
}

// The value of "m_string" of a boxed LSL string.
MonoString *LSLStringValue(MonoObject *lslString)
{
    return *(MonoString **)((char *)lslString + lslStringValueOffset);
}

MonoException *OutOfMemory(MonoDomain *domain)
{
    if (domain == cacheDomain && outOfMemoryHandle != 0) {
        return (MonoException *)mono_gchandle_get_target(outOfMemoryHandle);
    }
    return mono_get_exception_out_of_memory();
}

// ---- Boxed string conversion ----

// The runtime string a boxed LSL string holds; NULL for anything else (NULL included)
// and for a value that holds no string.
MonoString *BoxedLSLString2SysString(MonoObject *lslString)
{
    if (lslString == nullptr || !IsOfClass(lslString, lslStringClass, lslStringVTable)) {
        return nullptr;
    }
    MonoString *sysString = LSLStringValue(lslString);
    if (sysString == nullptr) {
        return nullptr;
    }
    QVK_ASSERT(IsSysString((MonoObject *)sysString), "mono_type_get_type (sysStringType) == MONO_TYPE_STRING");
    return sysString;
}

// Makes a boxed LSL string of `len` code units copied from `buf` and runs the type's
// string constructor on it. The reference goes into *lslStrOut as soon as the box
// exists; callers pass a slot on their own stack, so the store needs no barrier and the
// conservative scan keeps the half-made object alive while the constructor runs.
MonoException *NewBoxedLSLString(MonoDomain *domain, const gunichar2 *buf, int32_t len, MonoObject **lslStrOut)
{
    // Empty pieces share the domain's empty string, as managed code's "" would.
    MonoString *sysString = len == 0 ? mono_string_empty(domain) : mono_string_new_utf16(domain, buf, len);
    if (sysString == nullptr) {
        return OutOfMemory(domain);
    }
    QVK_ASSERT(IsSysString((MonoObject *)sysString), "mono_type_get_type (sysStringType) == MONO_TYPE_STRING");

    // The fast allocation skips what only reference types can need (a finalizer, remoting);
    // a boxed value type, which the contract asks for, has neither. ~50 instructions less.
    MonoVTable *vtable = VTableIn(domain, lslStringClass, lslStringVTable);
    MonoObject *lslString = lslStringIsValueType ? mono_object_new_fast(vtable) : mono_object_new_specific(vtable);
    *lslStrOut = lslString;
    if (lslString == nullptr) {
        return OutOfMemory(domain);
    }
    QVK_ASSERT(IsOfClass(lslString, lslStringClass, lslStringVTable),
               "mono_object_get_class (lslString) == lslStringClass");

    MonoException *except = nullptr;
    lslStringCtorThunk(lslString, sysString, &except);
    if (except != nullptr) {
        return except;
    }
    QVK_ASSERT(IsOfClass(lslString, lslStringClass, lslStringVTable),
               "mono_object_get_class (lslString) == lslStringClass");
    QVK_ASSERT(BoxedLSLString2SysString(lslString) == sysString, "BoxedLSLString2SysString (lslString) == sysString");
    return nullptr;
}

// ---- Initialisation ----

// True when `meth` is a constructor taking exactly one runtime string; prints the
// parameter-count line for every method named exactly ".ctor".
bool IsStringConstructor(MonoMethod *meth)
{
    if (strcmp(mono_method_get_name(meth), ".ctor") != 0) {
        return false;
    }
    MonoMethodSignature *sig = mono_method_signature(meth);
    const uint32_t nargs = mono_signature_get_param_count(sig);
    printf("QVKHelperInitialize*:   nargs %d\n", (int)nargs);
    if (nargs != 1) {
        return false;
    }
    gpointer iter2 = nullptr;
    MonoType *paramType = mono_signature_get_params(sig, &iter2);
    return mono_class_from_mono_type(paramType) == mono_get_string_class();
}

void CacheDerivedHandles()
{
    lslStringCtorThunk = (LSLStringCtorThunk)mono_method_get_unmanaged_thunk(lslStringCtorString);
    cacheDomain = mono_domain_get();
    lslStringVTable = mono_class_vtable(cacheDomain, lslStringClass);
    sysStringClass = mono_get_string_class();
    sysStringVTable = mono_class_vtable(cacheDomain, sysStringClass);
    lslStringValueOffset = mono_field_get_offset(lslStringValueField);
    lslStringIsValueType = mono_class_is_valuetype(lslStringClass) != 0;
    if (outOfMemoryHandle != 0) {
        mono_gchandle_free(outOfMemoryHandle);
    }
    outOfMemoryHandle = mono_gchandle_new((MonoObject *)mono_get_exception_out_of_memory(), FALSE);
    objectArrayClass = mono_array_class_get(mono_get_object_class(), 1);
    objectArrayVTable = mono_class_vtable(cacheDomain, objectArrayClass);
}

int32_t InitializeUnsafe(MonoReflectionType *lslStringRefType)
{
    lslStringClass = mono_class_from_mono_type(mono_reflection_type_get_type(lslStringRefType));
    lslStringValueField = mono_class_get_field_from_name(lslStringClass, "m_string");
    QVK_ASSERT(lslStringValueField != nullptr, "lslStringValueField != NULL");

    bool found = false;
    gpointer iter1 = nullptr;
    MonoMethod *meth;
    while (!found && (meth = mono_class_get_methods(lslStringClass, &iter1)) != nullptr) {
        printf("QVKHelperInitialize*: LSL_String meth %s\n", mono_method_get_name(meth));
        if (IsStringConstructor(meth)) {
            lslStringCtorString = meth;
            found = true;
        }
    }
    // A constructor kept from an earlier call belongs to the type bound then; running it
    // on boxes of this type would corrupt them, so it does not count as a match.
    if (!found && lslStringCtorString != nullptr && mono_method_get_class(lslStringCtorString) != lslStringClass) {
        lslStringCtorString = nullptr;
    }
    QVK_ASSERT(lslStringCtorString != nullptr, "lslStringCtorString != NULL");

    CacheDerivedHandles();
    lslStringReady.store(true, std::memory_order_release);
    return 0;
}

// ---- Splitting ----

// Unwrapped delimiters, taken once per call: nothing the call does can change what a
// boxed LSL string holds, and the per-position unwrap costs ~200 ns per delimiter.
// 256 covers any list a script builds (LSL caps both lists at 8) in 6 KB of stack; a
// call with more usable delimiters scans the lists themselves instead.
constexpr int32_t kMaxSnapshot = 256;

struct DelimiterSnapshot {
    qvkscan::Delimiter items[kMaxSnapshot];
    // The list elements themselves: spacers are stored as these very objects. The
    // interior pointers in `items` pin the strings; the lists keep all of them alive.
    MonoObject *elems[kMaxSnapshot];
    int32_t count;
};

// Appends the usable delimiters of `list`; false when they do not all fit.
bool SnapshotList(MonoArray *list, DelimiterSnapshot *snap)
{
    const uintptr_t n = mono_array_length(list);
    for (uintptr_t i = 0; i < n; ++i) {
        MonoObject *elem = mono_array_get(list, MonoObject *, i);
        MonoString *s = BoxedLSLString2SysString(elem);
        if (s == nullptr || mono_string_length(s) <= 0) {
            continue;
        }
        if (snap->count == kMaxSnapshot) {
            return false;
        }
        snap->items[snap->count] = {mono_string_chars(s), mono_string_length(s)};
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
};

// The length of the first element of `list` that matches at `pos`, 0 if none.
int32_t FirstListMatch(MonoArray *list, const gunichar2 *subj, int32_t subjLen, int32_t pos, MonoObject **elemOut)
{
    const uintptr_t n = mono_array_length(list);
    for (uintptr_t i = 0; i < n; ++i) {
        MonoObject *elem = mono_array_get(list, MonoObject *, i);
        MonoString *s = BoxedLSLString2SysString(elem);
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
        int32_t len = FirstListMatch(src->separators, subj, subjLen, pos, &elem);
        if (len > 0) {
            return {pos, len, nullptr};
        }
        len = FirstListMatch(src->spacers, subj, subjLen, pos, &elem);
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

int32_t ElementsOfMatch(int32_t startGood, const Match *m, int32_t keepNulls)
{
    return (qvkscan::MatchStoresPiece(startGood, m->pos, keepNulls) ? 1 : 0) + (m->spacer != nullptr ? 1 : 0);
}

void CountSnapshotMatches(const MatchSource *src, const gunichar2 *subj, int32_t subjLen, int32_t keepNulls,
                          CountPass *pass)
{
    const qvkscan::Kernel kernel = src->kernel;
    int32_t startGood = 0;
    for (;;) {
        int32_t winner;
        const int32_t at = qvkscan::FindMatchWith(kernel, &src->set, subj, subjLen, startGood, &winner);
        if (winner < 0) {
            break;
        }
        if (pass->nRecorded < kMaxRecorded) {
            pass->recorded[pass->nRecorded++] = {at, winner};
        } else if (pass->resumePos < 0) {
            pass->resumePos = startGood;
        }
        pass->nElements += (qvkscan::MatchStoresPiece(startGood, at, keepNulls) ? 1 : 0) +
                           (qvkscan::IsSpacer(&src->set, winner) ? 1 : 0);
        startGood = at + src->set.items[winner].len;
    }
    if (startGood < subjLen) {
        pass->nElements++;
    }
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
        pass->nElements += ElementsOfMatch(startGood, &m, keepNulls);
        startGood = m.pos + m.len;
    }
    if (startGood < subjLen) {
        pass->nElements++;
    }
}

void CountElements(const MatchSource *src, const gunichar2 *subj, int32_t subjLen, int32_t keepNulls, CountPass *pass)
{
    pass->nRecorded = 0;
    pass->resumePos = -1;
    pass->nElements = 0;
    if (src->snap != nullptr) {
        CountSnapshotMatches(src, subj, subjLen, keepNulls, pass);
    } else {
        CountListMatches(src, subj, subjLen, keepNulls, pass);
    }
}

// New references are staged here and copied into the result array with one barriered
// copy per batch: mono_gc_wbarrier_arrayref_copy costs ~1.3 ns per element against
// ~35 ns for a mono_array_setref each. The buffer is on the stack, where the conservative
// scan sees every staged reference. 64 is where the per-batch cost stopped mattering.
constexpr int32_t kStageSize = 64;

struct StorePass {
    MonoDomain *domain;
    MonoArray *out;
    uintptr_t capacity;  // exactly what the counting pass found
    uintptr_t nOutput;   // elements copied into `out`
    int32_t nStaged;
    int32_t startGood;
    int32_t keepNulls;
    MonoObject *staged[kStageSize];
};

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
    return mono_get_exception_invalid_operation("ParseString2List: the delimiter lists changed during the call");
}

bool HasRoom(const StorePass *sp)
{
    return sp->nOutput + (uintptr_t)sp->nStaged < sp->capacity;
}

MonoException *StorePiece(StorePass *sp, const gunichar2 *from, int32_t len)
{
    if (!HasRoom(sp)) {
        return ListsChangedException();
    }
    MonoException *except = NewBoxedLSLString(sp->domain, from, len, &sp->staged[sp->nStaged]);
    if (except != nullptr) {
        return except;
    }
    if (++sp->nStaged == kStageSize) {
        FlushStaged(sp);
    }
    return nullptr;
}

MonoException *StoreSpacer(StorePass *sp, MonoObject *spacer)
{
    if (!HasRoom(sp)) {
        return ListsChangedException();
    }
    sp->staged[sp->nStaged] = spacer;  // a stack slot: no barrier until the flush
    if (++sp->nStaged == kStageSize) {
        FlushStaged(sp);
    }
    return nullptr;
}

MonoException *StoreMatch(StorePass *sp, const gunichar2 *subj, const Match *m)
{
    MonoException *except = nullptr;
    if (qvkscan::MatchStoresPiece(sp->startGood, m->pos, sp->keepNulls)) {
        except = StorePiece(sp, subj + sp->startGood, m->pos - sp->startGood);
    }
    if (except == nullptr && m->spacer != nullptr) {
        except = StoreSpacer(sp, m->spacer);
    }
    sp->startGood = m->pos + m->len;
    return except;
}

MonoException *StoreElements(StorePass *sp, const MatchSource *src, const gunichar2 *subj, int32_t subjLen,
                             const CountPass *pass)
{
    MonoException *except = nullptr;
    for (int32_t i = 0; except == nullptr && i < pass->nRecorded; ++i) {
        const Match m = SnapshotMatch(src, pass->recorded[i].pos, pass->recorded[i].winner);
        except = StoreMatch(sp, subj, &m);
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
    // An empty last piece is never stored, whatever keepNulls says.
    if (except == nullptr && sp->startGood < subjLen) {
        except = StorePiece(sp, subj + sp->startGood, subjLen - sp->startGood);
    }
    if (except == nullptr && sp->nStaged > 0) {
        FlushStaged(sp);
    }
    if (except == nullptr && sp->nOutput != sp->capacity) {
        except = ListsChangedException();
    }
    return except;
}

// Checked before anything else is touched; the result variable is cleared first, so that
// no failure leaves it holding the array of an earlier call.
MonoException *CheckSplitArguments(MonoString *str, MonoArray *separators, MonoArray *spacers, MonoArray **outArray)
{
    if (outArray == nullptr) {
        return mono_get_exception_argument_null("outArray");
    }
    // Clearing needs no barrier: a NULL is no reference for the collector to remember.
    *outArray = nullptr;
    if (!lslStringReady.load(std::memory_order_acquire)) {
        return mono_get_exception_invalid_operation("ParseString2List called before QVKHelperInitialize");
    }
    if (str == nullptr) {
        return mono_get_exception_argument_null("str");
    }
    if (separators == nullptr) {
        return mono_get_exception_argument_null("separators");
    }
    if (spacers == nullptr) {
        return mono_get_exception_argument_null("spacers");
    }
    return nullptr;
}

MonoException *SplitUnsafe(MonoString *str, MonoArray *separators, MonoArray *spacers, int32_t keepNulls,
                           MonoArray **outArray)
{
    MonoException *except = CheckSplitArguments(str, separators, spacers, outArray);
    if (except != nullptr) {
        return except;
    }
    MonoDomain *domain = mono_domain_get();
    const gunichar2 *subj = mono_string_chars(str);
    const int32_t subjLen = mono_string_length(str);

    DelimiterSnapshot snap;
    snap.count = 0;
    MatchSource src;
    src.snap = &snap;
    src.separators = separators;
    src.spacers = spacers;
    src.set.items = snap.items;
    src.kernel = qvkscan::BestKernel();
    const bool fits = SnapshotList(separators, &snap);
    src.set.spacerBase = snap.count;
    if (fits && SnapshotList(spacers, &snap)) {
        src.set.count = snap.count;
        qvkscan::PrepareDelimiterSet(&src.set);
    } else {
        src.snap = nullptr;
    }

    CountPass pass;
    CountElements(&src, subj, subjLen, keepNulls, &pass);

    MonoArray *out =
        (uintptr_t)pass.nElements > UINTPTR_MAX / sizeof(MonoObject *)
            ? nullptr
            : mono_array_new_specific(VTableIn(domain, objectArrayClass, objectArrayVTable), (uintptr_t)pass.nElements);
    if (out == nullptr) {
        except = OutOfMemory(domain);
    } else {
        StorePass sp;
        sp.domain = domain;
        sp.out = out;
        sp.capacity = (uintptr_t)pass.nElements;
        sp.nOutput = 0;
        sp.nStaged = 0;
        sp.startGood = 0;
        sp.keepNulls = keepNulls;
        except = StoreElements(&sp, &src, subj, subjLen, &pass);
    }
    if (except == nullptr) {
        // *outArray may be a field of a heap object (an `out` argument naming one): the
        // generic barrier covers that and stack slots alike.
        mono_gc_wbarrier_generic_store(outArray, (MonoObject *)out);
    }
    KeepAlive(str);
    KeepAlive(out);
    return except;
}

#ifdef QVK_BENCH_HOOKS
// The per-piece creation path alone, for the benchmark's native floor: stores the pieces
// bounds[2i] .. bounds[2i] + bounds[2i + 1] of `str` exactly as a split does, no scanning.
MonoException *MakePiecesUnsafe(MonoString *str, MonoArray *bounds, MonoArray **outArray)
{
    const gunichar2 *subj = mono_string_chars(str);
    const uintptr_t nPieces = mono_array_length(bounds) / 2;
    const int32_t *b = mono_array_addr(bounds, int32_t, 0);
    MonoDomain *domain = mono_domain_get();
    MonoArray *out = mono_array_new_specific(VTableIn(domain, objectArrayClass, objectArrayVTable), nPieces);
    if (out == nullptr) {
        return OutOfMemory(domain);
    }
    StorePass sp;
    sp.domain = domain;
    sp.out = out;
    sp.capacity = nPieces;
    sp.nOutput = 0;
    sp.nStaged = 0;
    MonoException *except = nullptr;
    for (uintptr_t i = 0; except == nullptr && i < nPieces; ++i) {
        except = StorePiece(&sp, subj + b[2 * i], b[2 * i + 1]);
    }
    if (except == nullptr && sp.nStaged > 0) {
        FlushStaged(&sp);
    }
    if (except == nullptr) {
        // *outArray may be a field of a heap object (an `out` argument naming one): the
        // generic barrier covers that and stack slots alike.
        mono_gc_wbarrier_generic_store(outArray, (MonoObject *)out);
    }
    KeepAlive(str);
    KeepAlive(out);
    return except;
}
#endif

// ---- Thread placement ----

uintptr_t MaskBytesOf(MonoArray *maskArray)
{
    const uintptr_t n = mono_array_length(maskArray);
    return n < (uintptr_t)kMaskBytes ? n : (uintptr_t)kMaskBytes;
}

}  // namespace

QVK_API int32_t QVKHelperInitialize(MonoDelegate * /*delegate*/, MonoReflectionType *lslStringRefType)
{
    gpointer stackdata;
    gpointer cookie = mono_threads_enter_gc_unsafe_region(&stackdata);
    const int32_t result = InitializeUnsafe(lslStringRefType);
    mono_threads_exit_gc_unsafe_region(cookie, &stackdata);
    return result;
}

QVK_API MonoException *ParseString2List(MonoDelegate * /*delegate*/, MonoString *str, MonoArray *separators,
                                        MonoArray *spacers, int32_t keepNulls, MonoArray **outArray)
{
    gpointer stackdata;
    gpointer cookie = mono_threads_enter_gc_unsafe_region(&stackdata);
    MonoException *except = SplitUnsafe(str, separators, spacers, keepNulls, outArray);
    mono_threads_exit_gc_unsafe_region(cookie, &stackdata);
    return except;
}

#ifdef QVK_BENCH_HOOKS
extern "C" QVK_API MonoException *QVKBenchMakePieces(MonoDelegate * /*delegate*/, MonoString *str, MonoArray *bounds,
                                                     MonoArray **outArray)
{
    gpointer stackdata;
    gpointer cookie = mono_threads_enter_gc_unsafe_region(&stackdata);
    MonoException *except = MakePiecesUnsafe(str, bounds, outArray);
    mono_threads_exit_gc_unsafe_region(cookie, &stackdata);
    return except;
}
#endif

QVK_API int32_t GetTid(MonoDelegate * /*delegate*/)
{
    return (int32_t)syscall(SYS_gettid);
}

QVK_API int32_t GetAffinity(MonoDelegate * /*delegate*/, int32_t tid, MonoArray *maskArray)
{
    if (maskArray == nullptr) {
        return kMaskBytes;
    }
    cpu_set_t mask;
    if (sched_getaffinity(tid, sizeof mask, &mask) < 0) {
        return -errno;
    }
    // The system call runs in whatever state the host entered in; only the copy into the
    // array's storage needs the collector held off.
    gpointer stackdata;
    gpointer cookie = mono_threads_enter_gc_unsafe_region(&stackdata);
    memcpy(mono_array_addr_with_size(maskArray, 1, 0), &mask, MaskBytesOf(maskArray));
    mono_threads_exit_gc_unsafe_region(cookie, &stackdata);
    return kMaskBytes;
}

QVK_API int32_t SetAffinity(MonoDelegate * /*delegate*/, int32_t tid, MonoArray *maskArray)
{
    if (maskArray == nullptr) {
        return kMaskBytes;
    }
    // Cleared first: CPUs beyond the bytes the array holds are not allowed.
    cpu_set_t mask;
    memset(&mask, 0, sizeof mask);
    gpointer stackdata;
    gpointer cookie = mono_threads_enter_gc_unsafe_region(&stackdata);
    memcpy(&mask, mono_array_addr_with_size(maskArray, 1, 0), MaskBytesOf(maskArray));
    mono_threads_exit_gc_unsafe_region(cookie, &stackdata);
    if (sched_setaffinity(tid, sizeof mask, &mask) < 0) {
        return -errno;
    }
    return kMaskBytes;
}
