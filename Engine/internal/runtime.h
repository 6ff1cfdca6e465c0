// The runtime as the library uses it: its unexported functions, fatal assertions, the
// GC-unsafe bracket of the entry points, keeping objects in sight of the collector, calls
// into managed code and the exceptions the library makes.
//
// Owns: the corlib handles every other part uses (the string class, object[], the thread
// abort's class, two AppDomain methods), cached once by CacheRuntimeHandles.
// Uses: the runtime's embedding API and GLib, nothing of the library's.
// Must not be touched by: nothing below it may be needed here; every other part of the
// library comes after it.
#ifndef QVK_INTERNAL_RUNTIME_H
#define QVK_INTERNAL_RUNTIME_H

#ifndef QVKHELPERS_TRANSLATION_UNIT
#error "Engine/internal/runtime.h is a part of Engine/qvkhelpers.cpp: include it only from there"
#endif

#include <stdint.h>
#include <string.h>

#include <glib.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/class.h>
#include <mono/metadata/debug-helpers.h>
#include <mono/metadata/exception.h>
#include <mono/metadata/loader.h>
#include <mono/metadata/mono-gc.h>
#include <mono/metadata/object.h>

extern "C" {
// Exported by the runtime; their header is not installed. `stackdata` is the address of
// a local of the caller, `cookie` what enter returned (NULL when the thread already was
// GC-unsafe, which makes the pair a no-op and nesting safe).
gpointer mono_threads_enter_gc_unsafe_region(gpointer *stackdata);
void mono_threads_exit_gc_unsafe_region(gpointer cookie, gpointer *stackdata);
// Exported by the runtime, header not installed: registers memory the collector scans at
// every collection; with no descriptor it is scanned conservatively (what it points to
// stays alive and in place). Returns nonzero on success.
int mono_gc_register_root(char *start, size_t size, void *descr, MonoGCRootSource source, void *key, const char *msg);
}

// Fails like g_assert (location, function, condition text, abort), with the condition
// text spelled out so that it reads the same whatever the code formatter does.
#define QVK_ASSERT(cond, text)                                                           \
    do {                                                                                 \
        if (G_UNLIKELY(!(cond))) {                                                       \
            g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, G_STRFUNC, text); \
        }                                                                                \
    } while (0)

// A part of one translation unit, with internal linkage: no definition here can break
// the one-definition rule.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace
{

// ---- The GC-unsafe bracket ----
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
struct GcUnsafeRegion {
    gpointer stackdata;  // its address marks the entry point's frame for the runtime
    gpointer cookie;
};

inline void EnterGcUnsafe(GcUnsafeRegion *region)
{
    region->cookie = mono_threads_enter_gc_unsafe_region(&region->stackdata);
}

inline void LeaveGcUnsafe(GcUnsafeRegion *region)
{
    mono_threads_exit_gc_unsafe_region(region->cookie, &region->stackdata);
}

// ---- Corlib handles, the same in every domain ----

MonoClass *sysStringClass;    // the runtime's string class
MonoClass *objectArrayClass;  // object[]
MonoClass *threadAbortClass;  // System.Threading.ThreadAbortException
// AppDomain.CurrentDomain's getter and AppDomain.GetAssemblies(), for a domain's first split.
MonoMethod *appDomainCurrent;
MonoMethod *appDomainGetAssemblies;

// The method of `klass` (its own, not inherited) that `signature` names, as
// ":name(argument types)"; NULL when there is none.
MonoMethod *MethodOf(MonoClass *klass, const char *signature)
{
    MonoMethodDesc *desc = mono_method_desc_new(signature, TRUE);
    MonoMethod *method = desc == nullptr || klass == nullptr ? nullptr : mono_method_desc_search_in_class(desc, klass);
    if (desc != nullptr) {
        mono_method_desc_free(desc);
    }
    return method;
}

// At initialisation, so that a split makes no lookups.
void CacheRuntimeHandles()
{
    sysStringClass = mono_get_string_class();
    objectArrayClass = mono_array_class_get(mono_get_object_class(), 1);
    threadAbortClass = mono_class_from_name(mono_get_corlib(), "System.Threading", "ThreadAbortException");
    MonoClass *appDomainClass = mono_class_from_name(mono_get_corlib(), "System", "AppDomain");
    appDomainCurrent = MethodOf(appDomainClass, ":get_CurrentDomain()");
    appDomainGetAssemblies = MethodOf(appDomainClass, ":GetAssemblies()");
    QVK_ASSERT(appDomainCurrent != nullptr && appDomainGetAssemblies != nullptr,
               "appDomainCurrent != NULL && appDomainGetAssemblies != NULL");
}

// Keeps `obj` in a register or stack slot up to this point, so that the conservative
// scan still sees the base pointer of an object whose interior we have been reading.
inline void KeepAlive(const void *obj)
{
    __asm__ volatile("" : : "g"(obj) : "memory");
}

// ---- Calls into managed code ----

bool IsThreadAbort(MonoObject *exc)
{
    return mono_object_get_class(exc) == threadAbortClass;
}

// Runs managed code; what it throws comes back in *except. The runtime-invoke wrapper is
// the one wrapper the runtime does not re-raise an abort from at the end of its catch; a
// constructor's native thunk does, and the abort then skips the library's frames. An abort
// caught here is queued again as the thread's pending exception, which the runtime raises
// as soon as the entry point returns to managed code: the caller is aborted as the host
// asked, with no result.
//
// The runtime can unwind the library anyway: an abort requested while the thread runs
// native code, as a collection suspends it, is raised at the next safepoint (the wrapper's
// entry, before its catch) from the managed context saved at the suspension, skipping
// every frame below it. Callers therefore keep nothing half-done across this call.
MonoObject *InvokeManaged(MonoMethod *method, void *obj, void **args, MonoException **except)
{
    MonoObject *exc = nullptr;
    MonoObject *result = mono_runtime_invoke(method, obj, args, &exc);
    if (exc != nullptr && IsThreadAbort(exc)) {
        mono_runtime_set_pending_exception((MonoException *)exc, FALSE);
    }
    *except = (MonoException *)exc;
    return exc == nullptr ? result : nullptr;
}

// ---- Exceptions made here ----
//
// The runtime's mono_get_exception_* helpers run the exception's constructor too, but a
// thread abort raised meanwhile fails an assertion inside the runtime and ends the process.
// So the library makes its exceptions itself, in the calling domain: the object, then its
// constructor through InvokeManaged. What comes back is that exception, the abort, or NULL
// when the heap has no room for it.
MonoException *NewException(const char *name, const char *text)
{
    MonoDomain *domain = mono_domain_get();
    MonoClass *klass = mono_class_from_name(mono_get_corlib(), "System", name);
    MonoMethod *ctor = MethodOf(klass, text != nullptr ? ":.ctor(string)" : ":.ctor()");
    QVK_ASSERT(ctor != nullptr, "ctor != NULL");
    MonoObject *exc = mono_object_new(domain, klass);
    MonoString *arg = text != nullptr ? mono_string_new(domain, text) : nullptr;
    if (exc == nullptr || (text != nullptr && arg == nullptr)) {
        return nullptr;
    }
    void *args[] = {arg};
    MonoException *thrown = nullptr;
    InvokeManaged(ctor, exc, text != nullptr ? args : nullptr, &thrown);
    KeepAlive(arg);
    return thrown != nullptr ? thrown : (MonoException *)exc;
}

// An exception refusing a call; failing that (no room even for it), the runtime's own
// out-of-memory exception.
MonoException *Refusal(const char *name, const char *text)
{
    MonoException *exc = NewException(name, text);
    return exc != nullptr ? exc : mono_get_exception_out_of_memory();
}

}  // namespace

// NOLINTEND(misc-definitions-in-headers)

#endif  // QVK_INTERNAL_RUNTIME_H
