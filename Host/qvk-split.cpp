// qvk-split: splits strings through the real runtime and the real library, as an engine
// does. This side starts the runtime, binds the library and a few services of its own as
// internal calls, and hands over to QVKHost.SplitCli (managed/Split.cs), which does the
// work: runtime objects are made and held only in managed code.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "qvkhost.h"

namespace
{

int argCount;
char **argValues;
int savedStdout = -1;

int ArgCount()
{
    return argCount;
}

const char *Arg(int index)
{
    return index >= 0 && index < argCount ? argValues[index] : "";
}

// The library prints its method listing with printf during QVKHelperInitialize. Pointing
// file descriptor 1 elsewhere for that one call keeps the listing out of the lists even
// when managed code and stdio share a pipe; the fflush calls make sure no buffered line
// crosses the switch in either direction.
void ListingBegin(MonoBoolean show)
{
    fflush(stdout);
    savedStdout = dup(STDOUT_FILENO);
    const int target = show ? dup(STDERR_FILENO) : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (savedStdout >= 0 && target >= 0) {
        dup2(target, STDOUT_FILENO);
    }
    if (target >= 0) {
        close(target);
    }
}

void ListingEnd()
{
    fflush(stdout);
    if (savedStdout >= 0) {
        dup2(savedStdout, STDOUT_FILENO);
        close(savedStdout);
        savedStdout = -1;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    argCount = argc;
    argValues = argv;
    MonoAssembly *assembly = qvkhost::StartBoundHost("qvk-split", QVK_MANAGED_DIR "/QVKHost.dll");
    if (assembly == nullptr) {
        return 2;
    }
    mono_add_internal_call("QVKHost.SplitCli::ArgCount", (const void *)ArgCount);
    mono_add_internal_call("QVKHost.SplitCli::Arg", (const void *)Arg);
    mono_add_internal_call("QVKHost.SplitCli::ListingBegin", (const void *)ListingBegin);
    mono_add_internal_call("QVKHost.SplitCli::ListingEnd", (const void *)ListingEnd);
    return qvkhost::RunStatusMethod(assembly, "QVKHost.SplitCli:Main()", nullptr, "qvk-split", 2);
}
