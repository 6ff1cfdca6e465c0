// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The runtime as the library uses it through its embedding API: keeping objects in sight
// of the collector, calls into managed code and the exceptions the library makes.
//
// Owns: the corlib handles every other part uses (the string class, object[], the thread
// abort's class, the AppDomain, Assembly and Type methods it calls), cached once by
// CacheRuntimeHandles; corlib's, so the same in every domain, and never retired.
// Uses: assertions.h, the runtime's embedding API and GLib; what it relies on beyond that
// API is reliances.h's.
// Must not be touched by: no other part writes the corlib handles (CacheRuntimeHandles does,
// once), or calls managed code but through InvokeManaged.
#ifndef QVK_INTERNAL_RUNTIME_H
#define QVK_INTERNAL_RUNTIME_H

#ifndef QVK_INTERNAL_RELIANCES_H
#error "Engine/internal/runtime.h needs Engine/internal/reliances.h included before it"
#endif

#include <stdint.h>
#include <string.h>

#include <glib.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/class.h>
#include <mono/metadata/debug-helpers.h>
#include <mono/metadata/exception.h>
#include <mono/metadata/loader.h>
#include <mono/metadata/object.h>

// A part of one translation unit, with internal linkage: no definition here can break
// the one-definition rule.
// NOLINTBEGIN(misc-definitions-in-headers)
namespace
{

// ---- Corlib handles, the same in every domain ----

MonoClass *sysStringClass;    // the runtime's string class
MonoClass *objectArrayClass;  // object[]
MonoClass *threadAbortClass;  // System.Threading.ThreadAbortException
// AppDomain.CurrentDomain's getter and AppDomain.GetAssemblies(), for a domain's first split.
MonoMethod *appDomainCurrent;
MonoMethod *appDomainGetAssemblies;
// Assembly.GetType(string), which finds a type wherever its assembly keeps it: in a module
// of its own, or defined with Reflection.Emit, where mono_class_from_name does not look.
MonoMethod *assemblyGetType;
// Type.IsGenericType and Type.IsByRefLike, as the runtime itself answers them.
MonoMethod *typeIsGenericType;
MonoMethod *typeIsByRefLike;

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
    assemblyGetType =
        MethodOf(mono_class_from_name(mono_get_corlib(), "System.Reflection", "Assembly"), ":GetType(string)");
    MonoClass *typeClass = mono_class_from_name(mono_get_corlib(), "System", "Type");
    typeIsGenericType = MethodOf(typeClass, ":get_IsGenericType()");
    typeIsByRefLike = MethodOf(typeClass, ":get_IsByRefLike()");
    QVK_ASSERT(assemblyGetType != nullptr && typeIsGenericType != nullptr && typeIsByRefLike != nullptr,
               "assemblyGetType != NULL && typeIsGenericType != NULL && typeIsByRefLike != NULL");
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

// Runs managed code, from inside the caller's GC-unsafe region (RuntimeInvoke, reliances.h:
// mono_runtime_invoke less its own region); what it throws comes back in *except. The
// runtime-invoke wrapper is the one wrapper the runtime does not re-raise an abort from at
// the end of its catch; a constructor's native thunk does, and the abort then skips the
// library's frames. An abort caught here is queued again as the thread's pending
// exception, which the runtime raises as soon as the entry point returns to managed code:
// the caller is aborted as the host asked, with no result.
//
// The runtime can unwind the library anyway: an abort requested while the thread runs
// native code, as a collection suspends it, is raised at the next safepoint (the wrapper's
// entry, before its catch) from the managed context saved at the suspension, skipping
// every frame below it. Callers therefore keep nothing half-done across this call.
MonoObject *InvokeManaged(MonoMethod *method, void *obj, void **args, MonoException **except)
{
    MonoObject *exc = nullptr;
    MonoObject *result = RuntimeInvoke(method, obj, args, &exc);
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
