// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// What the library relies on beyond the runtime's public embedding API, all in this part.
//
// The installed headers are the runtime's contract; nothing below is in it, so any of it
// may change with the runtime's version. Each reliance is made here and checked here, once,
// at initialisation (CheckRuntimeReliances, which QVKHelperInitialize runs before any split
// can), unless it says otherwise. Where a safe way around a reliance exists, a failed check
// takes it: the same results, more slowly. Where none does, a fatal assertion names what
// is missing. The rest of the library reaches the runtime beyond its API only through what
// this part defines.
//
//  1. mono_threads_enter_gc_unsafe_region and mono_threads_exit_gc_unsafe_region: exported,
//     their header not installed. Nothing can stand in for them (without the bracket, a
//     collection during a split can end the process), so they are declared strong: the
//     loader, the library being linked -z now, refuses a runtime without them and names
//     the one missing.
//  2. The calling thread's state, in the runtime's record of the thread (MonoThreadInfo,
//     reached through mono_thread_info_current_unchecked: exported, not declared): a
//     thread that is GC-unsafe already skips the GC-unsafe bracket (1), ~250 instructions
//     that change nothing for it. The word's place and values are checked at
//     initialisation, in a GC-unsafe and a GC-safe region; without them, and before the
//     first initialisation, every entry enters the bracket.
//  3. mono_gc_register_root: exported, its header not installed. Declared weak: without it,
//     no domain gets a slot, and every split takes the uncached path (domains.h).
//  4. The object header: its first word is the vtable, with the collector's tag bits, if
//     any, in its low 3 bits. Checked on a fresh object against mono_object_get_vtable;
//     without it, every class test asks mono_object_get_class (HasVTable).
//  5. mono_field_get_offset counts from the start of the object, a boxed value type's
//     header included: splits read "m_string" there. Checked on a box of a corlib value
//     type; fatal without it.
//  6. RuntimeTypeHandle, RuntimeMethodHandle and RuntimeFieldHandle are one pointer each,
//     the runtime's own handle: the boxing pass's tokens are made from handles, and its
//     DynamicMethod's method handle is the method it runs. Without it, no boxing pass.
//  7. corlib's DynamicMethod as this runtime has it: the private CreateDynMethod(), the
//     method handle of a created method, the locals declared through GetILGenerator()
//     with the code set through GetDynamicILInfo(). The private method is looked up here
//     (without it, no boxing pass); the rest is tried by each domain's first split, which
//     runs its new pass once and drops it if that fails (TryBoxPass, boxpass.h).
//  8. corlib's private Exception._dynamicMethods and System.MonoListItem {next, data},
//     where the runtime records in an exception the dynamic methods it passed through.
//     Without them, only the root domain, which is never unloaded, gets a boxing pass.
//  9. Domain ids: dense, and below 32,768. Checked at every split (SlotOf, domains.h): a
//     domain whose id is beyond the table takes the uncached path.
// 10. Facts of Mono 6.8, the runtime's floor (QVK_MONO_FLOOR_MAJOR and _MINOR, given by the
//     build from QVK_MONO_FLOOR, which its pkg-config checks, the installed .pc file and
//     the CMake package require too), checked against the running runtime's version
//     (mono_get_runtime_build_info); fatal below it:
//     - the domain-unloading event fires after every thread has left the domain and
//       before anything of it is freed (domains.h); the assembly-unloading event fires
//       when an assembly's last reference goes, before anything of it is freed
//       (binding.h);
//     - the runtime-invoke wrapper hands back every exception, a thread abort included
//       (InvokeManaged, runtime.h);
//     - the collector scans native frames and registers conservatively: what they point
//       into stays alive and in place (runtime.h, split.h);
//     - mono_runtime_try_invoke is mono_runtime_invoke less its GC-unsafe bracket (11);
//     - MonoStackData is {frame mark, function name}, and
//       mono_threads_enter_gc_unsafe_region is its _with_info form on the thread's own
//       record (2);
//     - a thread's stack is scanned from its stack pointer up to the top that
//       pthread_getattr_np gives it, its start rounded down to a page, as the runtime
//       records it when the thread attaches (12).
// 11. mono_runtime_try_invoke: exported, not declared. mono_runtime_invoke is this call in
//     a GC-unsafe region of its own, which costs ~240 instructions even on a thread that is
//     GC-unsafe already, as every split's is. Declared weak, its presence checked at
//     initialisation: without it, and before the first initialisation, mono_runtime_invoke.
// 12. The calling thread's stack bounds, from pthread_getattr_np, cached per thread: a
//     reference stored into a slot between the current frame and the stack's top needs no
//     barrier (SGen's own barriers skip such slots). Looked up once per thread and checked
//     against the current frame at every use; a thread whose bounds cannot be found, or
//     that runs on another stack, stores through the barrier.
//
// The numbers are the order in which this part makes them, below; docs/DESIGN.md's table
// of reliances uses the same.
//
// Reliances left untried: QVK_PUBLIC_API_ONLY, a compile-time switch for the tests' builds
// (the top-level CMakeLists.txt; never a production library), makes the library take every
// reliance that has a fallback of its own (kWithFallback) for missing, its check failed
// before it is made, so that its fallback runs as on a runtime without it; QVK_KEPT_RELIANCES
// lists any it tries all the same. The test command builds the tree so and runs the suite on
// it. 1, 5 and 10 have no fallback; 9's, the uncached path, is taken by every domain that
// has no slot, which with the switch is every domain (3 untried), and in the tests' build
// every domain past its two slots (QVK_DOMAIN_SLOTS, domains.h). The test builds count each
// fallback they take (QVKTestFallbacksTaken, hooks.h).
//
// Adding a reliance: an exported function the headers do not declare is declared here,
// strong when nothing can stand in for it, weak when something can; a weak one's presence
// is checked in CheckRuntimeReliances, and its fallback sits beside its one use, here.
//
// Owns: the declarations of those functions, the GC-unsafe bracket, what the checks found
// (written by CheckRuntimeReliances alone, read-only once splits run), and each thread's
// stack bounds (written by that thread alone).
// Uses: assertions.h, the runtime's embedding API and the system library's thread
// attributes, nothing else of the library's.
// Must not be touched by: every other part, beyond what this part defines: none declares a
// runtime function, reads an object's header or a runtime handle's inside, or names a private
// member of corlib; and only CheckRuntimeReliances writes what the checks found.
#ifndef QVK_INTERNAL_RELIANCES_H
#define QVK_INTERNAL_RELIANCES_H

#ifndef QVK_INTERNAL_ASSERTIONS_H
#error "Engine/internal/reliances.h needs Engine/internal/assertions.h included before it"
#endif
#if !defined(QVK_MONO_FLOOR_MAJOR) || !defined(QVK_MONO_FLOOR_MINOR)
#error "the build gives the runtime's floor: QVK_MONO_FLOOR_MAJOR and QVK_MONO_FLOOR_MINOR (Engine/CMakeLists.txt)"
#endif

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include <mono/jit/jit.h>
#include <mono/metadata/attrdefs.h>
#include <mono/metadata/class.h>
#include <mono/metadata/exception.h>
#include <mono/metadata/metadata.h>
#include <mono/metadata/mono-gc.h>
#include <mono/metadata/object.h>
#include <mono/utils/mono-error.h>
#include <mono/utils/mono-publib.h>

extern "C" {
// 1. `stackdata` is the address of a local of the caller, `cookie` what enter returned
// (NULL when the thread already was GC-unsafe, which makes the pair a no-op and nesting
// safe).
gpointer mono_threads_enter_gc_unsafe_region(gpointer *stackdata);
void mono_threads_exit_gc_unsafe_region(gpointer cookie, gpointer *stackdata);
// 2. The calling thread's record in the runtime (a MonoThreadInfo); NULL on a thread the
// runtime does not know, and when the runtime does not export it.
__attribute__((weak)) void *mono_thread_info_current_unchecked(void);
// 2. mono_threads_enter_gc_unsafe_region for a caller that has the thread's record at
// hand, which the other looks up first; `stackdata` a RuntimeStackData.
__attribute__((weak)) gpointer mono_threads_enter_gc_unsafe_region_with_info(void *info, void *stackdata);
// 2. Used only by the check: the reverse bracket, the thread GC-safe inside it.
__attribute__((weak)) gpointer mono_threads_enter_gc_safe_region(gpointer *stackdata);
__attribute__((weak)) void mono_threads_exit_gc_safe_region(gpointer cookie, gpointer *stackdata);
// 3. Registers memory the collector scans at every collection; with no descriptor it is
// scanned conservatively (what it points to stays alive and in place). Returns nonzero on
// success. NULL when the runtime does not export it.
__attribute__((weak)) int mono_gc_register_root(char *start, size_t size, void *descr, MonoGCRootSource source,
                                                void *key, const char *msg);
// 11. mono_runtime_invoke without its own GC-unsafe region: for a caller that is GC-unsafe
// already. `error` is set when the method could not be run; NULL when the runtime does not
// export it.
__attribute__((weak)) MonoObject *mono_runtime_try_invoke(MonoMethod *method, void *obj, void **params,
                                                          MonoObject **exc, MonoError *error);
}

// A part of one translation unit, with internal linkage: no definition here can break
// the one-definition rule.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace
{

// ---- Reliances left untried ----

constexpr int32_t kReliances = 12;
// The reliances with a fallback of their own, by number: a new one goes here too.
constexpr int32_t kWithFallback[] = {2, 3, 4, 6, 7, 8, 11, 12};
#ifndef QVK_KEPT_RELIANCES
#define QVK_KEPT_RELIANCES 0  // 0 numbers no reliance
#endif
constexpr int32_t kKeptReliances[] = {QVK_KEPT_RELIANCES};

template <size_t N>
constexpr bool IsListed(const int32_t (&list)[N], int32_t reliance)
{
    for (const int32_t listed : list) {
        if (listed == reliance) {
            return true;
        }
    }
    return false;
}

#ifdef QVK_PUBLIC_API_ONLY
constexpr bool kPublicApiOnly = true;
#else
constexpr bool kPublicApiOnly = false;
#endif

// False for a reliance this build takes for missing without looking: a constant, so that a
// production build's checks are what they would be without the switch.
constexpr bool Tried(int32_t reliance)
{
    return !kPublicApiOnly || !IsListed(kWithFallback, reliance) || IsListed(kKeptReliances, reliance);
}

#ifdef QVK_TEST_HOOKS
// The test build's count of the fallbacks taken, by reliance (QVKTestFallbacksTaken,
// hooks.h): where each is taken, the evidence that it runs.
std::atomic<int32_t> fallbacksTaken[kReliances + 1];
#define QVK_COUNT_FALLBACK(reliance) fallbacksTaken[reliance].fetch_add(1, std::memory_order_relaxed)
#else
#define QVK_COUNT_FALLBACK(reliance) ((void)0)
#endif

// ---- 1. The GC-unsafe bracket ----
//
// The host may enter an entry point GC-safe (an internal call bound with
// mono_add_internal_call) or GC-unsafe (a raw internal call). Several embedding functions
// the library uses do not switch thread state themselves and abort the process if a
// collection starts while the thread is GC-safe, so each entry point that touches runtime
// objects runs that work inside one such region. Inside it the collector stops the thread
// at safe points and scans its stack and registers conservatively: a runtime object
// referenced from a local stays alive and pinned.
//
// When the runtime unwinds the library's frames (a thread abort raised from a context it
// saved before the call; see InvokeManaged) the exit is skipped. Through the public
// binding it is skipped together with the binding's own GC-safe exit, so the thread is
// left GC-unsafe in managed code, as managed code must be; through the raw binding the
// region was a no-op to begin with.
//
// A thread that is GC-unsafe already (through the raw binding) skips the pair: entering
// would change nothing but would still cost about 250 instructions (the runtime copies
// the frame and checks the state before it finds there is nothing to do). Whether it is
// comes from the thread's state word (2).
//
// The runtime's record of where the region was entered (MonoStackData in Mono 6.8): the
// frame's mark, which is the record's own address, and a name for its diagnostics.
struct RuntimeStackData {
    void *stackpointer;
    const char *functionName;
};

struct GcUnsafeRegion {
    RuntimeStackData frame;  // its address marks the entry point's frame for the runtime
    gpointer cookie;
    bool entered;  // false: the thread was GC-unsafe already, and nothing is to be left
};

// ---- 2. The calling thread's state ----
//
// Mono 6.8 keeps a thread's state in the word after the head of its MonoThreadInfo: the
// set-node {next, key}, the small id and the native handle (a pid_t off Windows and Mach).
// Its low 7 bits are the state, STATE_RUNNING (2) when the thread is GC-unsafe and may not
// be stopped but at safe points; the other bits count suspensions, 0 when running. The
// check below finds that word reading 2 inside a GC-unsafe region and 6 (STATE_BLOCKING)
// inside a GC-safe one, on the initialising thread; until it has, and when it does not,
// every entry enters the region.
struct RuntimeThreadInfoHead {
    void *next;
    uintptr_t key;
    uint32_t smallId;
    int32_t nativeHandle;
    int32_t threadState;
};
constexpr int32_t kThreadStateMask = 0x7F;
constexpr int32_t kStateRunning = 0x02;
constexpr int32_t kStateBlocking = 0x06;

// Atomic: entry points run while the initialiser sets it.
std::atomic<bool> threadStateReadable{false};

// The calling thread's state word, relaxed: other threads change it only by compare and
// swap, from RUNNING to a suspend request. A thread that reads RUNNING and is asked to
// stop right after is stopped as it would be inside the region, preemptively.
inline int32_t ThreadStateOf(const void *info)
{
    return __atomic_load_n(&((const RuntimeThreadInfoHead *)info)->threadState, __ATOMIC_RELAXED);
}

// The calling thread's record, once the check has found its state readable; NULL before,
// without it, and on a thread the runtime does not know.
inline void *ReadableThreadInfo()
{
    return threadStateReadable.load(std::memory_order_relaxed) ? mono_thread_info_current_unchecked() : nullptr;
}

inline bool IsRunning(const void *info)
{
    return (ThreadStateOf(info) & kThreadStateMask) == kStateRunning;
}

// On the initialising thread, inside the initialiser's GC-unsafe region: the word reads
// RUNNING there, BLOCKING inside a GC-safe region, and RUNNING again after it. The GC-safe
// stretch touches no object.
void CheckThreadState()
{
    if (!Tried(2) || mono_thread_info_current_unchecked == nullptr ||
        mono_threads_enter_gc_unsafe_region_with_info == nullptr || mono_threads_enter_gc_safe_region == nullptr ||
        mono_threads_exit_gc_safe_region == nullptr) {
        return;
    }
    const void *info = mono_thread_info_current_unchecked();
    if (info == nullptr || ThreadStateOf(info) != kStateRunning) {
        return;
    }
    gpointer stackdata;
    gpointer cookie = mono_threads_enter_gc_safe_region(&stackdata);
    const int32_t blocking = ThreadStateOf(info);
    mono_threads_exit_gc_safe_region(cookie, &stackdata);
    const bool readable = cookie != nullptr && blocking == kStateBlocking && ThreadStateOf(info) == kStateRunning;
    threadStateReadable.store(readable, std::memory_order_relaxed);
}

#ifdef QVK_TEST_HOOKS
// The test build's count of regions really entered (QVKTestRegionsEntered, hooks.h): the
// evidence that GC-unsafe callers skip the bracket and GC-safe ones do not.
std::atomic<int32_t> regionsEntered;
#define QVK_COUNT_REGION_ENTERED() regionsEntered.fetch_add(1)
#else
#define QVK_COUNT_REGION_ENTERED() ((void)0)
#endif

inline void EnterGcUnsafe(GcUnsafeRegion *region)
{
    void *info = ReadableThreadInfo();
    region->entered = info == nullptr || !IsRunning(info);
    if (!region->entered) {
        return;
    }
    QVK_COUNT_REGION_ENTERED();
    if (info == nullptr) {
        QVK_COUNT_FALLBACK(2);
    }
    region->frame = {&region->frame, "qvkhelpers"};
    region->cookie = info != nullptr ? mono_threads_enter_gc_unsafe_region_with_info(info, &region->frame)
                                     : mono_threads_enter_gc_unsafe_region((gpointer *)&region->frame);
}

inline void LeaveGcUnsafe(GcUnsafeRegion *region)
{
    if (region->entered) {
        mono_threads_exit_gc_unsafe_region(region->cookie, (gpointer *)&region->frame);
    }
}

// ---- 3. Roots of the library's own ----

bool RootsCanBeRegistered()
{
    return Tried(3) && mono_gc_register_root != nullptr;
}

// Makes `size` bytes at `start` a root of the collector, scanned conservatively; nonzero
// on success. The runtime takes a second registration of the same memory as an update of
// the first, and exports no way to withdraw one. Only for callers that checked
// RootsCanBeRegistered: 0 without it.
int RegisterRoot(void *start, size_t size, const char *what)
{
    return RootsCanBeRegistered()
               ? mono_gc_register_root((char *)start, size, nullptr, MONO_ROOT_SOURCE_EXTERNAL, nullptr, what)
               : 0;
}

// ---- 4. The object header ----

// What of an object's first word is its vtable: all but the low 3 bits, once the check has
// found that word the vtable and vtables 8-aligned (so that masking the collector's tags
// never makes one vtable of another); 0 otherwise, and until the check, so that no vtable
// matches and every test asks the runtime.
uintptr_t vtableWordMask;

// True when `obj` has `vtable`, which is never NULL (a split refuses a domain without its
// vtables, see HasVTables): a mask of 0 then answers false. The mask is a load where a
// constant would be an immediate, the same instruction count (x86-64).
inline bool HasVTable(MonoObject *obj, MonoVTable *vtable)
{
    const bool has = ((uintptr_t)obj->vtable & vtableWordMask) == (uintptr_t)vtable;
    if (!has) {
        QVK_COUNT_FALLBACK(4);  // the caller asks the runtime
    }
    return has;
}

void CheckObjectHeader(MonoDomain *domain)
{
    MonoObject *fresh = mono_object_new(domain, mono_get_object_class());
    const uintptr_t word = fresh == nullptr ? 0 : (uintptr_t)fresh->vtable;
    const uintptr_t vtable = fresh == nullptr ? 1 : (uintptr_t)mono_object_get_vtable(fresh);
    vtableWordMask = Tried(4) && word == vtable && (vtable & 7) == 0 ? ~(uintptr_t)7 : 0;
}

// ---- 5. Field offsets ----

// Where `field` lives in an object of its class, counted from the object's start: a
// boxed value type's header included. Reading there is what mono_field_get_value does,
// without its thread-state wrapper (~45 ns on Mono 6.8, x86-64).
uint32_t FieldOffset(MonoClassField *field)
{
    return mono_field_get_offset(field);
}

// The reference field at `offset` (a FieldOffset) of `obj`.
inline MonoObject *ReferenceAt(MonoObject *obj, uint32_t offset)
{
    return *(MonoObject **)((char *)obj + offset);
}

// Checked on the value type of corlib's public API that, like the LSL string type, holds
// a reference field: System.Reflection.InterfaceMapping, its field TargetType.
bool FieldOffsetsCountFromObjectStart(MonoDomain *domain)
{
    MonoClass *mapping = mono_class_from_name(mono_get_corlib(), "System.Reflection", "InterfaceMapping");
    MonoClassField *field = mapping == nullptr ? nullptr : mono_class_get_field_from_name(mapping, "TargetType");
    MonoObject *box = field == nullptr ? nullptr : mono_object_new(domain, mapping);
    MonoObject *value = (MonoObject *)mono_type_get_object(domain, mono_class_get_type(mono_get_object_class()));
    if (box == nullptr || value == nullptr) {
        return false;
    }
    // mono_field_set_value stores a reference through the write barrier.
    mono_field_set_value(box, field, value);
    return ReferenceAt(box, FieldOffset(field)) == value;
}

// ---- 6. Runtime handles ----

bool runtimeHandlesArePointers;

// True when corlib's System.`name` is a value type of one pointer: one instance field, a
// native integer, at the start of its data.
bool IsOnePointer(const char *name)
{
    MonoClass *klass = mono_class_from_name(mono_get_corlib(), "System", name);
    if (klass == nullptr || !mono_class_is_valuetype(klass) ||
        mono_class_value_size(klass, nullptr) != sizeof(void *)) {
        return false;
    }
    int32_t nFields = 0;
    bool pointerAtStart = false;
    gpointer iter = nullptr;
    while (MonoClassField *field = mono_class_get_fields(klass, &iter)) {
        if ((mono_field_get_flags(field) & MONO_FIELD_ATTR_STATIC) != 0) {
            continue;
        }
        nFields++;
        pointerAtStart = mono_type_get_type(mono_field_get_type(field)) == MONO_TYPE_I &&
                         mono_field_get_offset(field) == sizeof(MonoObject);
    }
    return nFields == 1 && pointerAtStart;
}

void CheckRuntimeHandles()
{
    runtimeHandlesArePointers = Tried(6) && IsOnePointer("RuntimeTypeHandle") && IsOnePointer("RuntimeMethodHandle") &&
                                IsOnePointer("RuntimeFieldHandle");
}

// The runtime's handle in a boxed RuntimeTypeHandle, RuntimeMethodHandle or
// RuntimeFieldHandle: a MonoType, a MonoMethod or a MonoClassField. A handle passed to
// managed code as an argument is the address of such a pointer.
void *RuntimeHandleValue(MonoObject *boxedHandle)
{
    return *(void **)mono_object_unbox(boxedHandle);
}

// ---- 7. DynamicMethod ----

// DynamicMethod.CreateDynMethod(), private: makes the runtime's method of the IL set, which
// the runtime compiles at its first call.
MonoMethod *dynamicMethodCreate;

void LookUpDynamicMethodCreate()
{
    MonoClass *dynamicMethod = mono_class_from_name(mono_get_corlib(), "System.Reflection.Emit", "DynamicMethod");
    dynamicMethodCreate = !Tried(7) || dynamicMethod == nullptr
                              ? nullptr
                              : mono_class_get_method_from_name(dynamicMethod, "CreateDynMethod", 0);
}

// Whether the boxing pass can be emitted at all: its tokens and its method handle (6), and
// the method that creates it (7); each one missing counted.
bool BoxPassCanBeEmitted()
{
    if (!runtimeHandlesArePointers) {
        QVK_COUNT_FALLBACK(6);
    }
    if (dynamicMethodCreate == nullptr) {
        QVK_COUNT_FALLBACK(7);
    }
    return runtimeHandlesArePointers && dynamicMethodCreate != nullptr;
}

// ---- 8. The runtime's record of dynamic methods in exceptions ----
//
// Corlib's fields, the same in every domain. How the boxing pass's record is taken out of
// an exception, and why, is boxpass.h's (ForgetBoxPass).

MonoClassField *exceptionDynamicMethods;  // Exception._dynamicMethods: the first item, or NULL
MonoClassField *listItemNext;             // MonoListItem.next
MonoClassField *listItemData;             // MonoListItem.data: the DynamicMethod

// An instance field of `klass` named `name` that holds a reference; NULL when there is
// none (reading it as one would write past a value).
MonoClassField *FindReferenceField(MonoClass *klass, const char *name)
{
    MonoClassField *field = klass == nullptr ? nullptr : mono_class_get_field_from_name(klass, name);
    const bool isReference = field != nullptr && (mono_field_get_flags(field) & MONO_FIELD_ATTR_STATIC) == 0 &&
                             mono_type_is_reference(mono_field_get_type(field));
    return isReference ? field : nullptr;
}

void LookUpDynamicMethodRecord()
{
    if (!Tried(8)) {
        return;
    }
    MonoClass *listItem = mono_class_from_name(mono_get_corlib(), "System", "MonoListItem");
    exceptionDynamicMethods = FindReferenceField(mono_get_exception_class(), "_dynamicMethods");
    listItemNext = FindReferenceField(listItem, "next");
    listItemData = FindReferenceField(listItem, "data");
}

bool HasDynamicMethodRecord()
{
    return exceptionDynamicMethods != nullptr && listItemNext != nullptr && listItemData != nullptr;
}

// ---- 9. Domain ids ----
//
// The runtime hands out the free entries of a list that it doubles only when every entry
// is taken, so ids stay below twice the most domains alive at once, and never reach 32,768:
// Mono 6.8 stops the process first (the list may not reach 65,536 entries). An id at or
// beyond this limit is still safe: the table of slots has none for it.
constexpr uint32_t kDomainIdLimit = 32768;

// ---- 10. The runtime's version ----

#define QVK_TEXT_OF(x) #x
#define QVK_NUMBER_TEXT(x) QVK_TEXT_OF(x)
// The floor built with, "6.8", and the text of its check.
#define QVK_FLOOR_TEXT QVK_NUMBER_TEXT(QVK_MONO_FLOOR_MAJOR) "." QVK_NUMBER_TEXT(QVK_MONO_FLOOR_MINOR)
#define QVK_FLOOR_ASSERTION "the runtime is Mono " QVK_FLOOR_TEXT " or later (mono_get_runtime_build_info)"

// The running runtime's version, from the start of its build information ("6.8.0.105
// (Debian ...)"), against `major`.`minor`; false when it does not read as a version.
bool RuntimeIsAtLeast(int major, int minor)
{
    char *info = mono_get_runtime_build_info();
    int haveMajor = 0, haveMinor = 0;
    const bool parsed = info != nullptr && sscanf(info, "%d.%d", &haveMajor, &haveMinor) == 2;
    if (info != nullptr) {
        mono_free(info);
    }
    return parsed && (haveMajor > major || (haveMajor == major && haveMinor >= minor));
}

// ---- 11. Invoking managed code ----

// Set by the initialiser when mono_runtime_try_invoke is there; until then, and without
// it, every call goes through mono_runtime_invoke. Atomic: a split refused before the
// first initialisation invokes an exception's constructor while the initialiser may set it.
std::atomic<bool> invokeInPlace{false};

void CheckInvokeInPlace()
{
    invokeInPlace.store(Tried(11) && mono_runtime_try_invoke != nullptr, std::memory_order_relaxed);
}

// Runs `method` as mono_runtime_invoke does, *exc receiving what it throws (a thread abort
// included: the same runtime-invoke wrapper catches it), from inside the caller's GC-unsafe
// region, without entering one of its own. The one difference is an error that keeps the
// method from running (it cannot be compiled, its class cannot be set up), which
// mono_runtime_invoke turns into an exception with a function the runtime does not export:
// the call is then made again through mono_runtime_invoke, which fails the same way and
// hands back the runtime's own exception. An error once the method has run can only be the
// box of a value-type result that the heap has no room for: that is the runtime's
// out-of-memory exception there too, and the call is not made again.
MonoObject *RuntimeInvoke(MonoMethod *method, void *obj, void **args, MonoObject **exc)
{
    if (!invokeInPlace.load(std::memory_order_relaxed)) {
        QVK_COUNT_FALLBACK(11);
        return mono_runtime_invoke(method, obj, args, exc);
    }
    MonoError error;
    MonoObject *result = mono_runtime_try_invoke(method, obj, args, exc, &error);
    if (*exc != nullptr || error.error_code == MONO_ERROR_NONE) {
        return result;
    }
    const bool outOfMemory = error.error_code == MONO_ERROR_OUT_OF_MEMORY;
    mono_error_cleanup(&error);
    if (outOfMemory) {
        *exc = (MonoObject *)mono_get_exception_out_of_memory();
        return nullptr;
    }
    return mono_runtime_invoke(method, obj, args, exc);
}

// ---- 12. The calling thread's stack ----
//
// The collector scans every attached thread's stack in full at every collection, from the
// stack pointer up to the top the runtime recorded when the thread attached: the start
// pthread_getattr_np gives, rounded down to a page, plus the size it gives. A reference on
// the stack is found by that scan, conservatively (it stays alive and in place), so
// storing one into a slot of a live frame needs no barrier; SGen's own barriers skip such
// slots too, as the JIT does for managed code's locals.
//
// The bounds are looked up once per thread (pthread_getattr_np reads /proc for the main
// thread) and kept in thread-local storage of the initial-exec model: an offset from the
// thread pointer fixed when the library is loaded, read with no call and no lock. It is
// the one model that names nothing outside the system library (the dynamic models call
// the loader's __tls_get_addr, which would add the loader to what the library needs, and
// clang has no descriptor model on x86-64). For a library loaded with dlopen the loader
// takes it from the room it keeps in every thread's static TLS block for such libraries
// (the runtime's own library has its thread-locals there too), and gives every thread
// that already exists its copy, zeroed, before dlopen returns. Were that room used up,
// dlopen would fail and say so ("cannot allocate memory in static TLS block"); the
// library asks for 16 bytes of it.
struct ThreadStack {
    uintptr_t low, high;  // [low, high); high == 0: not looked up yet; low == high: unknown
};

__attribute__((tls_model("initial-exec"))) thread_local ThreadStack callingThreadStack;

// The calling thread's stack as the runtime records it; empty (but looked up) when the
// system library cannot say. Once per thread: out of line.
__attribute__((noinline, cold)) ThreadStack LookUpThreadStack()
{
    pthread_attr_t attr;
    void *start = nullptr;
    size_t size = 0;
    bool known = Tried(12) && pthread_getattr_np(pthread_self(), &attr) == 0;
    if (known) {
        known = pthread_attr_getstack(&attr, &start, &size) == 0 && start != nullptr && size > 0;
        pthread_attr_destroy(&attr);
    }
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t low = (uintptr_t)start & ~(page - 1);
    return known ? ThreadStack{low, low + size} : ThreadStack{1, 1};
}

// True when `slot` lies wholly between the current frame and the calling thread's stack
// top: a slot of a live frame of this thread (the caller's, or one above), which the
// collector scans. False on a thread that runs on another stack than its own (a
// coroutine's), where the current frame lies outside the bounds.
inline bool IsOnCallingThreadStack(const void *slot)
{
    ThreadStack *stack = &callingThreadStack;
    if (G_UNLIKELY(stack->high == 0)) {
        *stack = LookUpThreadStack();
    }
    const char frameMark = 0;  // its address: in the current frame, below every caller's
    const auto here = (uintptr_t)&frameMark;
    const auto at = (uintptr_t)slot;
    return stack->low <= here && here <= at && at < stack->high && stack->high - at >= sizeof(void *);
}

// ---- The checks ----

bool reliancesChecked;

// Once per process, inside the initialiser's GC-unsafe region and before any split: the
// runtime does not change under a running process.
void CheckRuntimeReliances()
{
    if (reliancesChecked) {
        return;
    }
    QVK_ASSERT(RuntimeIsAtLeast(QVK_MONO_FLOOR_MAJOR, QVK_MONO_FLOOR_MINOR), QVK_FLOOR_ASSERTION);
    MonoDomain *domain = mono_domain_get();
    QVK_ASSERT(FieldOffsetsCountFromObjectStart(domain),
               "mono_field_get_offset counts from the start of the object, a box's header included");
    CheckObjectHeader(domain);
    CheckRuntimeHandles();
    LookUpDynamicMethodCreate();
    LookUpDynamicMethodRecord();
    CheckInvokeInPlace();
    CheckThreadState();
    reliancesChecked = true;
}

}  // namespace

// NOLINTEND(misc-definitions-in-headers)

#endif  // QVK_INTERNAL_RELIANCES_H
