// The main job: starts the runtime, binds the library, runs the managed demo.
#include <stdio.h>

#include <string>

#include "qvkhost.h"

namespace
{

void FlushNativeStdout()
{
    fflush(stdout);
}

}  // namespace

int main()
{
    qvkhost::StartRuntime("qvk-demo");
    std::string error;
    MonoAssembly *assembly = qvkhost::LoadAssembly(QVK_MANAGED_DIR "/QVKHost.dll", &error);
    if (assembly == nullptr ||
        !qvkhost::BindLibrary(qvkhost::DefaultLibraryPath().c_str(), "QVK.Native", qvkhost::BindMode::Public, &error)) {
        fprintf(stderr, "qvk-demo: %s\n", error.c_str());
        return 2;
    }
    mono_add_internal_call("QVKHost.Host::FlushNativeStdout", (const void *)FlushNativeStdout);
    MonoObject *exc;
    MonoObject *status = qvkhost::InvokeStatic(qvkhost::FindMethod(assembly, "QVKHost.Demo:Main()"), nullptr, &exc);
    if (exc != nullptr) {
        fprintf(stderr, "qvk-demo: %s\n", qvkhost::DescribeException(exc).c_str());
        return 1;
    }
    fflush(stdout);
    return *(int *)mono_object_unbox(status);
}
