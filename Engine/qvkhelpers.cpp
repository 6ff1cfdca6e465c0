// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// qvkhelpers: the library's one translation unit, and its boundary.
//
// This file holds the five entry points and nothing of the core: each checks what it must
// of its arguments, brackets in one GC-unsafe region the work that touches runtime objects
// (reliances.h says why: all of QVKHelperInitialize and ParseString2List, only the copy
// between the mask and the array of GetAffinity and SetAffinity, nothing of GetTid) and
// hands the work to the parts below, which it includes in the order they build on each
// other. Each part opens with what it owns, what it uses, and what must not touch it: the
// code outside the part that may not write or call what it owns, or may reach it only as
// the line says. One included out of order stops the build with an #error that names the
// part it needs.
//
//   internal/assertions.h  fatal assertions
//   internal/reliances.h   what the library relies on beyond the runtime's public API, each
//                          checked at initialisation; the GC-unsafe bracket
//   internal/runtime.h     calls into managed code and the exceptions the library makes
//   internal/binding.h     the bound LSL string type and how long the binding lasts
//   internal/copies.h      the calling domain's own LSL string type: the bound one, or its copy
//   internal/boxpass.h     the IL of the boxing pass, and emitting it into a domain
//   internal/domains.h     the slots of domain states, the domain-unloading event, the
//                          calling domain's state
//   internal/pieces.h      unwrapping and making boxed LSL strings, the boxing call
//   internal/qvkscan.h     the scanning kernels (pure code units; the tests include it alone)
//   internal/split.h       the delimiters' snapshot, the count pass, the store pass
//   internal/hooks.h       what the benchmark's and the tests' builds add
//
// Managed code is entered only through the runtime-invoke wrapper (InvokeManaged,
// runtime.h), which hands every exception back, a thread abort included. In one race the
// runtime still unwinds the library's frames at a managed call, so no state is held across
// such a call that an unwind would leave half-done.
//
// Application domains: every object is made in the calling thread's current domain, and
// whatever depends on a domain (its LSL string type, vtables, the boxing pass's code, the
// spare exception) is kept per domain in slots that the runtime's domain-unloading event
// retires. A domain makes boxes only of a type from an assembly it has loaded itself (the
// bound one, or its own copy of it), which then lives at least as long as the domain and
// so as long as the boxes can.
#include "qvkhelpers.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define QVKHELPERS_TRANSLATION_UNIT 1
// The parts go in the order they build on each other, not the formatter's.
// clang-format off
#include "internal/assertions.h"
#include "internal/reliances.h"
#include "internal/runtime.h"
#include "internal/binding.h"
#include "internal/copies.h"
#include "internal/boxpass.h"
#include "internal/domains.h"
#include "internal/pieces.h"
#include "internal/qvkscan.h"
#include "internal/split.h"
#include "internal/hooks.h"
// clang-format on

namespace
{

MonoProfilerHandle runtimeEvents;

// Once per process: the runtime's unloading events reach the slots (domains) and the
// binding (assemblies).
void WatchRuntime()
{
    if (runtimeEvents != nullptr) {
        return;
    }
    runtimeEvents = mono_profiler_create(nullptr);
    mono_profiler_set_domain_unloading_callback(runtimeEvents, OnDomainUnloading);
    mono_profiler_set_assembly_unloading_callback(runtimeEvents, OnAssemblyUnloading);
}

// Once per process, by the first initialisation: the runtime does not change under a
// running process, and its corlib handles are the same in every domain.
void SetUpRuntime()
{
    static bool setUp;
    if (setUp) {
        return;
    }
    CheckRuntimeReliances();
    WatchRuntime();
    CacheRuntimeHandles();
    SizeSlotTable();
    setUp = true;
}

int32_t InitializeUnsafe(MonoReflectionType *lslStringRefType)
{
    SetUpRuntime();
    LSLStringBinding found;
    if (!LookUpLSLStringType(lslStringRefType, &found)) {
        return 0;
    }
    // Slots hold what each domain made of the full name bound before: its own type, vtables
    // and code. Another full name starts afresh, once splits can no longer make states of
    // the old one; the same one keeps them, whichever copy of the type is bound now.
    if (PublishBinding(&found)) {
        ClearDomainStates();
    }
    return 0;
}

// Checked before anything else is touched; the result variable is cleared first, so that
// no failure leaves it holding the array of an earlier call.
MonoException *CheckSplitArguments(MonoString *str, MonoArray *separators, MonoArray *spacers, MonoArray **outArray)
{
    if (outArray == nullptr) {
        return Refusal("ArgumentNullException", "outArray");
    }
    // Clearing needs no barrier: a NULL is no reference for the collector to remember.
    *outArray = nullptr;
    if (!lslStringReady.load(std::memory_order_acquire)) {
        return UnboundRefusal();
    }
    if (str == nullptr) {
        return Refusal("ArgumentNullException", "str");
    }
    if (separators == nullptr) {
        return Refusal("ArgumentNullException", "separators");
    }
    if (spacers == nullptr) {
        return Refusal("ArgumentNullException", "spacers");
    }
    return nullptr;
}

constexpr int32_t kMaskBytes = 128;  // cpu_set_t: 1,024 CPUs
static_assert(sizeof(cpu_set_t) == kMaskBytes, "the mask is the system library's cpu_set_t");

// The mask bytes an array holds, capped at the mask's size.
uintptr_t MaskBytesOf(MonoArray *maskArray)
{
    const uintptr_t n = mono_array_length(maskArray);
    return n < (uintptr_t)kMaskBytes ? n : (uintptr_t)kMaskBytes;
}

}  // namespace

QVK_API int32_t QVKHelperInitialize(MonoDelegate * /*delegate*/, MonoReflectionType *lslStringRefType)
{
    QVK_ASSERT(lslStringRefType != nullptr, "lslStringRefType != NULL");
    GcUnsafeRegion region;
    EnterGcUnsafe(&region);
    const int32_t result = InitializeUnsafe(lslStringRefType);
    LeaveGcUnsafe(&region);
    return result;
}

QVK_API MonoException *ParseString2List(MonoDelegate * /*delegate*/, MonoString *str, MonoArray *separators,
                                        MonoArray *spacers, int32_t keepNulls, MonoArray **outArray)
{
    QVK_COUNT_SPLIT(1);
    GcUnsafeRegion region;
    EnterGcUnsafe(&region);
    MonoException *except = CheckSplitArguments(str, separators, spacers, outArray);
    if (except == nullptr) {
        except = SplitUnsafe(str, separators, spacers, keepNulls, outArray);
    }
    LeaveGcUnsafe(&region);
    QVK_COUNT_SPLIT(-1);
    return except;
}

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
    GcUnsafeRegion region;
    EnterGcUnsafe(&region);
    memcpy(mono_array_addr_with_size(maskArray, 1, 0), &mask, MaskBytesOf(maskArray));
    LeaveGcUnsafe(&region);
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
    GcUnsafeRegion region;
    EnterGcUnsafe(&region);
    memcpy(&mask, mono_array_addr_with_size(maskArray, 1, 0), MaskBytesOf(maskArray));
    LeaveGcUnsafe(&region);
    if (sched_setaffinity(tid, sizeof mask, &mask) < 0) {
        return -errno;
    }
    return kMaskBytes;
}
