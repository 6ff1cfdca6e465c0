// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// qvk_probe CASE: runs one QVKTest.Probe case in a fresh runtime (see Probe.cs).
#include <stdio.h>

#include <string>

#include "qvkhost.h"

// Brings the runtime up before anything managed is touched, binds one native library to two
// managed classes, and exits with what RunStatusMethod returns; a wrong argument count or failed
// setup exits with 2.
int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: qvk_probe CASE\n");
        return 2;
    }
    qvkhost::StartRuntime("qvk-probe");
    std::string error;
    MonoAssembly *host = qvkhost::LoadAssembly(QVK_MANAGED_DIR "/QVKHost.dll", &error);
    MonoAssembly *tests = qvkhost::LoadAssembly(QVK_TEST_DIR "/QVKTests.dll", &error);
    const std::string lib = qvkhost::DefaultLibraryPath();
    // The chain stops at the first failure: nothing is bound unless both assemblies loaded, and
    // Raw is tried only after Public succeeded.
    if (host == nullptr || tests == nullptr ||
        !qvkhost::BindLibrary(lib.c_str(), "QVK.Native", qvkhost::BindMode::Public, &error) ||
        !qvkhost::BindLibrary(lib.c_str(), "QVK.Raw.Native", qvkhost::BindMode::Raw, &error)) {
        fprintf(stderr, "qvk_probe: %s\n", error.c_str());
        return 2;
    }
    qvkhost::RegisterHostCalls();
    // A string is a reference type, so the array holds the object pointer itself, not the address
    // of a variable as for an int.
    void *args[] = {mono_string_new(mono_domain_get(), argv[1])};
    return qvkhost::RunStatusMethod(tests, "QVKTest.Probe:Run(string)", args, "qvk_probe", 3);
}
