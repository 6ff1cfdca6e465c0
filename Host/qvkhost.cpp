#include "qvkhost.h"

#include <stdlib.h>

#include <iterator>

#include <glib.h>
#include <mono/metadata/debug-helpers.h>
#include <mono/metadata/loader.h>
#include <mono/metadata/mono-config.h>

#include "qvkbind.h"

namespace qvkhost
{

static_assert(std::size(kEntryPoints) == QVK_ENTRY_POINT_COUNT);
const char *const kEntryPoints[5] = {qvkEntryPoints[0], qvkEntryPoints[1], qvkEntryPoints[2], qvkEntryPoints[3],
                                     qvkEntryPoints[4]};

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

std::string DefaultLibraryPath()
{
    const char *path = getenv("QVK_LIBRARY");
    return path != nullptr && *path != '\0' ? path : QVK_DEFAULT_LIBRARY;
}

MonoMethod *FindMethod(MonoAssembly *assembly, const char *fullName)
{
    MonoMethodDesc *desc = mono_method_desc_new(fullName, TRUE);
    MonoMethod *method = mono_method_desc_search_in_image(desc, mono_assembly_get_image(assembly));
    mono_method_desc_free(desc);
    return method;
}

MonoObject *InvokeStatic(MonoMethod *method, void **args, MonoObject **exc)
{
    *exc = nullptr;
    return mono_runtime_invoke(method, nullptr, args, exc);
}

MonoAssembly *StartBoundHost(const char *program, const char *assemblyPath)
{
    StartRuntime(program);
    std::string error;
    MonoAssembly *assembly = LoadAssembly(assemblyPath, &error);
    if (assembly == nullptr || !BindLibrary(DefaultLibraryPath().c_str(), "QVK.Native", BindMode::Public, &error)) {
        fprintf(stderr, "%s: %s\n", program, error.c_str());
        return nullptr;
    }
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
    fflush(stdout);
    if (exc != nullptr) {
        fprintf(stderr, "%s: %s\n", program, DescribeException(exc).c_str());
        return failureStatus;
    }
    return *(int *)mono_object_unbox(status);
}

std::string ToUtf8(MonoString *s)
{
    if (s == nullptr) {
        return "";
    }
    char *utf8 = mono_string_to_utf8(s);
    std::string result(utf8);
    mono_free(utf8);
    return result;
}

std::string DescribeException(MonoObject *exc)
{
    MonoObject *inner = nullptr;
    MonoString *text = mono_object_to_string(exc, &inner);
    return inner != nullptr ? "(an exception that cannot describe itself)" : ToUtf8(text);
}

}  // namespace qvkhost
