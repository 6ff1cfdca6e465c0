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
    return qvkhost::RunStatusMethod(assembly, "QVKHost.Demo:Main()", nullptr, "qvk-demo", 1);
}
