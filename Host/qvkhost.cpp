// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

#include "qvkhost.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include <glib.h>
#include <mono/metadata/debug-helpers.h>
#include <mono/metadata/loader.h>
#include <mono/metadata/mono-config.h>

#include "qvkbind.h"

namespace qvkhost
{

MonoDomain *StartRuntime(const char *domainName)
{
    // Without the runtime's configuration, Reflection.Emit and Exception.ToString called
    // from native code fail to find their native helpers.
    mono_config_parse(nullptr);
    return mono_jit_init(domainName);
}

MonoAssembly *LoadAssembly(const char *path, std::string *error)
{
    MonoAssembly *assembly = mono_domain_assembly_open(mono_domain_get(), path);
    if (assembly == nullptr) {
        *error = std::string("cannot load the assembly ") + path;
    }
    return assembly;
}

// QVKBindLibrary's result is zero when everything bound; any other value makes this return false,
// with the text it left in `message` copied to *error. On success *error is left as it was.
bool BindLibrary(const char *libraryPath, const char *managedClass, BindMode mode, std::string *error)
{
    char message[512];
    const int missing = QVKBindLibrary(libraryPath, managedClass,
                                       mode == BindMode::Raw ? QVK_BIND_RAW : QVK_BIND_PUBLIC, message, sizeof message);
    if (missing != 0) {
        *error = message;
    }
    return missing == 0;
}

// An empty QVK_LIBRARY counts as unset, so both give `fallback`; any other value replaces it
// unchecked, and a bad path shows up only when the library is bound.
std::string LibraryPathOr(const std::string &fallback)
{
    const char *path = getenv("QVK_LIBRARY");
    return path != nullptr && *path != '\0' ? path : fallback;
}

std::string DefaultLibraryPath()
{
    return LibraryPathOr(QVK_DEFAULT_LIBRARY);
}

MonoMethod *FindMethod(MonoAssembly *assembly, const char *fullName)
{
    // TRUE makes the namespace part of the match, so names are written like "QVKHost.Demo:Main()".
    // The description serves only the search and is freed here; the method belongs to its image
    // and stays valid. No match gives null.
    MonoMethodDesc *desc = mono_method_desc_new(fullName, TRUE);
    MonoMethod *method = mono_method_desc_search_in_image(desc, mono_assembly_get_image(assembly));
    mono_method_desc_free(desc);
    return method;
}

MonoObject *InvokeStatic(MonoMethod *method, void **args, MonoObject **exc)
{
    *exc = nullptr;
    // Given `exc`, the runtime stores a managed exception there instead of leaving it unhandled,
    // so callers must look at *exc before they use the result.
    return mono_runtime_invoke(method, nullptr, args, exc);
}

namespace
{

void FlushNativeStdout()
{
    fflush(stdout);
}

}  // namespace

void RegisterHostCalls()
{
    mono_add_internal_call("QVKHost.Host::FlushNativeStdout", (const void *)FlushNativeStdout);
}

MonoAssembly *StartBoundHost(const char *program, const char *assemblyPath, const std::string &libraryPath)
{
    // The runtime must be up first: LoadAssembly opens into the current domain, which does not
    // exist before this.
    StartRuntime(program);
    std::string error;
    MonoAssembly *assembly = LoadAssembly(assemblyPath, &error);
    // A failed load skips the binding, so `error` holds the message of the one step that failed. A
    // null return has thus already been reported on stderr.
    if (assembly == nullptr || !BindLibrary(libraryPath.c_str(), "QVK.Native", BindMode::Public, &error)) {
        fprintf(stderr, "%s: %s\n", program, error.c_str());
        return nullptr;
    }
    RegisterHostCalls();
    return assembly;
}

int RunStatusMethod(MonoAssembly *assembly, const char *fullName, void **args, const char *program, int failureStatus)
{
    MonoMethod *method = FindMethod(assembly, fullName);
    if (method == nullptr) {
        fprintf(stderr, "%s: the managed side has no method %s\n", program, fullName);
        return failureStatus;
    }
    MonoObject *exc;
    MonoObject *status = InvokeStatic(method, args, &exc);
    // Native output still buffered goes out before an error message or the return, on the failing
    // path as well.
    fflush(stdout);
    if (exc != nullptr) {
        fprintf(stderr, "%s: %s\n", program, DescribeException(exc).c_str());
        return failureStatus;
    }
    // The managed method must return an int: its boxed value becomes the status. With qvk-split's
    // failureStatus of 2, a missing method or an exception gives 2, and a Main that returns 0
    // gives 0.
    return *(int *)mono_object_unbox(status);
}

std::string ToUtf8(MonoString *s)
{
    if (s == nullptr) {
        return "";
    }
    char *utf8 = mono_string_to_utf8(s);
    std::string result(utf8);
    // The runtime allocated this buffer, so its own mono_free releases it, after the copy is made.
    mono_free(utf8);
    return result;
}

namespace
{

std::string ClassName(MonoObject *obj)
{
    MonoClass *klass = mono_object_get_class(obj);
    const std::string ns = mono_class_get_namespace(klass);
    // A class without a namespace gets no leading dot: "System" and "Exception" give
    // "System.Exception", an empty namespace just "Exception".
    return (ns.empty() ? "" : ns + ".") + mono_class_get_name(klass);
}

// QVKHost.Host:Describe in the loaded host assembly, looked up once it is there (any
// thread may describe an exception; a second lookup finds the same method).
MonoMethod *DescribeMethod()
{
    static std::atomic<MonoMethod *> describe;
    // Only a found method is kept: while this is null, each call looks again, so a description
    // asked for before the assembly is loaded does not spoil later ones.
    if (describe.load(std::memory_order_acquire) == nullptr) {
        MonoAssemblyName *name = mono_assembly_name_new("QVKHost");
        MonoAssembly *host = name != nullptr ? mono_assembly_loaded(name) : nullptr;
        if (name != nullptr) {
            mono_assembly_name_free(name);
        }
        if (host != nullptr) {
            describe.store(FindMethod(host, "QVKHost.Host:Describe(System.Exception)"), std::memory_order_release);
        }
    }
    return describe.load(std::memory_order_acquire);
}

}  // namespace

std::string DescribeException(MonoObject *exc)
{
    // exc and the text live in this frame's locals: the collector must scan it.
    GcUnsafeScope unsafe;
    MonoMethod *describe = DescribeMethod();
    MonoObject *failure = nullptr;
    MonoObject *text = nullptr;
    if (describe != nullptr) {
        // A reference-type argument is passed as the object pointer itself, not as the address of
        // a variable holding it.
        void *args[] = {exc};
        text = InvokeStatic(describe, args, &failure);
    }
    if (text == nullptr || failure != nullptr) {
        return ClassName(exc) +
               " (not described: " + (describe == nullptr ? "QVKHost.dll is not loaded" : "describing it failed") + ")";
    }
    return ToUtf8((MonoString *)text);
}

}  // namespace qvkhost
