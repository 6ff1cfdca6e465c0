// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The host stand-in: what an engine does to run managed code against the library.
// It starts the runtime, loads managed assemblies and binds the library's entry points
// by their exported names as internal calls of a managed class.
#ifndef QVKHOST_H
#define QVKHOST_H

#include <string>

#include <mono/jit/jit.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/object.h>

// Exported by the runtime; their header is not installed.
extern "C" {
void *mono_threads_enter_gc_unsafe_region(void **stackdata);
void mono_threads_exit_gc_unsafe_region(void *cookie, void **stackdata);
}

namespace qvkhost
{

// Holds the calling thread GC-unsafe for its scope. Native code that keeps runtime objects
// in locals needs it: only then does the collector stop the thread and scan its stack.
// Nests; a thread in it must not block (a collection would wait for it).
struct GcUnsafeScope {
    GcUnsafeScope() { cookie = mono_threads_enter_gc_unsafe_region(&stackdata); }
    ~GcUnsafeScope() { mono_threads_exit_gc_unsafe_region(cookie, &stackdata); }
    GcUnsafeScope(const GcUnsafeScope &) = delete;
    GcUnsafeScope &operator=(const GcUnsafeScope &) = delete;
    void *stackdata;
    void *cookie;
};

// How managed code enters the native functions.
enum class BindMode {
    Public,  // mono_add_internal_call: the runtime enters native code GC-safe
    Raw,     // mono_dangerous_add_raw_internal_call: the caller stays GC-unsafe
};

// Starts the runtime once per process; returns the root domain.
MonoDomain *StartRuntime(const char *domainName);

// Loads an assembly by path; NULL with a message in *error when it cannot.
MonoAssembly *LoadAssembly(const char *path, std::string *error);

// QVKBindLibrary (qvkbind.h) for C++ callers: loads the library by path and binds every
// entry point `E` as the internal call "<managedClass>::E" (managedClass is
// "Namespace.Class"). False, with a message naming the library or each missing entry
// point, when anything could not be bound; nothing is bound then.
bool BindLibrary(const char *libraryPath, const char *managedClass, BindMode mode, std::string *error);

// The library the build made, unless QVK_LIBRARY names another.
std::string DefaultLibraryPath();

// `fallback`, unless QVK_LIBRARY names another library.
std::string LibraryPathOr(const std::string &fallback);

// Finds a static method "Namespace.Class:Method" in an assembly, or NULL.
MonoMethod *FindMethod(MonoAssembly *assembly, const char *fullName);

// Runs a static method; *exc receives what it throws.
MonoObject *InvokeStatic(MonoMethod *method, void **args, MonoObject **exc);

// Registers the services every host program gives managed code, the internal calls of
// QVKHost.Host (managed/Host.cs): flushing the native stdout.
void RegisterHostCalls();

// What a host program does first: starts the runtime, loads the assembly at
// `assemblyPath`, binds the library at `libraryPath` to "QVK.Native" through the public
// binding and registers the host calls. NULL, with the reason on stderr under
// `program`'s name, if any step fails.
MonoAssembly *StartBoundHost(const char *program, const char *assemblyPath,
                             const std::string &libraryPath = DefaultLibraryPath());

// Runs the static method `fullName` of `assembly`, which returns an int (a program's exit
// status), then flushes the native standard output. A method that is not there, or the
// exception it throws, is reported on stderr in one line under `program`'s name
// ("qvk-split: System.FormatException: ...") and gives `failureStatus`.
int RunStatusMethod(MonoAssembly *assembly, const char *fullName, void **args, const char *program, int failureStatus);

// One line naming the exception's type and message (and its inner exceptions'), made by
// managed code (QVKHost.Host.Describe, in QVKHost.dll): the runtime's own
// mono_object_to_string aborts the process on a thrown exception. Without the host
// assembly, or if describing fails, the exception's class name alone.
std::string DescribeException(MonoObject *exc);

// A runtime string as UTF-8 ("" for NULL).
std::string ToUtf8(MonoString *s);

}  // namespace qvkhost

#endif  // QVKHOST_H
