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
    MonoAssembly *assembly = qvkhost::StartBoundHost("qvk-demo", QVK_MANAGED_DIR "/QVKHost.dll");
    if (assembly == nullptr) {
        return 2;
    }
    mono_add_internal_call("QVKHost.Host::FlushNativeStdout", (const void *)FlushNativeStdout);
    return qvkhost::RunStatusMethod(assembly, "QVKHost.Demo:Main()", nullptr, "qvk-demo", 1);
}
