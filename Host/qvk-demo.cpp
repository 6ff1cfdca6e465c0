// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The main job: starts the runtime, binds the library, runs the managed demo.
#include "qvkhost.h"

int main()
{
    MonoAssembly *assembly = qvkhost::StartBoundHost("qvk-demo", QVK_MANAGED_DIR "/QVKHost.dll");
    if (assembly == nullptr) {
        return 2;
    }
    return qvkhost::RunStatusMethod(assembly, "QVKHost.Demo:Main()", nullptr, "qvk-demo", 1);
}
