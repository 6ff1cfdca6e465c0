// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// qvk-split: splits strings through the real runtime and the real library, as an engine
// does. This side starts the runtime, binds the library and a few services of its own as
// internal calls, and hands over to QVKHost.SplitCli (managed/Split.cs), which does the
// work: runtime objects are made and held only in managed code.
//
// Standard input and output are read and written here, with read(2) and write(2) on the
// managed side's blocks, so that a failure comes back as the errno itself. The calls are
// bound with mono_add_internal_call: the runtime enters them GC-safe, so a read that
// waits on a pipe never holds up a collection, and the managed caller pins the block.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qvkhost.h"

namespace
{

int argCount;
char **argValues;

int ArgCount()
{
    return argCount;
}

const char *Arg(int index)
{
    return index >= 0 && index < argCount ? argValues[index] : "";
}

const char *Version()
{
    return QVK_VERSION;
}

int32_t ReadStdin(uint8_t *buffer, int32_t count)
{
    ssize_t n;
    do {
        n = read(STDIN_FILENO, buffer, (size_t)count);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : (int32_t)n;
}

int32_t WriteStdout(const uint8_t *buffer, int32_t count)
{
    size_t done = 0;
    while (done < (size_t)count) {
        const ssize_t n = write(STDOUT_FILENO, buffer + done, (size_t)count - done);
        if (n < 0 && errno != EINTR) {
            return errno;
        }
        done += n > 0 ? (size_t)n : 0;
    }
    return 0;
}

const char *ErrorText(int32_t error)
{
    return strerror(error);
}

// The runtime ignores SIGPIPE, so a write to a closed pipe fails with EPIPE instead; a
// filter then ends the way its neighbours in a pipeline expect, killed by the signal.
void DieOfBrokenPipe()
{
    fflush(stderr);
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
}

// A standard stream that is closed at start-up would be taken by the next descriptor the
// runtime opens, and our reads or writes would go there. /dev/null opened the other way
// round holds the place, and read(2) or write(2) on it fails with EBADF, as on the
// closed descriptor.
void HoldClosedStandardStreams()
{
    if (fcntl(STDIN_FILENO, F_GETFD) < 0) {
        open("/dev/null", O_WRONLY);  // takes the lowest free descriptor: 0
    }
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0) {
        open("/dev/null", O_RDONLY);  // 1
    }
}

#ifdef QVK_INSTALLED_MANAGED
// The installed program's files, named relative to its own directory (or absolute).
std::string Installed(const char *path)
{
    if (path[0] == '/') {
        return path;
    }
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, (size_t)n) : std::string(".");
    dir = dir.substr(0, dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
    return dir + "/" + path;
}
#endif

}  // namespace

int main(int argc, char **argv)
{
    HoldClosedStandardStreams();
    argCount = argc;
    argValues = argv;
#ifdef QVK_INSTALLED_MANAGED
    const std::string managed = Installed(QVK_INSTALLED_MANAGED);
#else
    const std::string managed = QVK_MANAGED_DIR "/QVKHost.dll";
#endif
    const std::string library = qvkhost::DefaultLibraryPath();
    MonoAssembly *assembly = qvkhost::StartBoundHost("qvk-split", managed.c_str(), library);
    if (assembly == nullptr) {
        return 2;
    }
    mono_add_internal_call("QVKHost.SplitCli::ArgCount", (const void *)ArgCount);
    mono_add_internal_call("QVKHost.SplitCli::Arg", (const void *)Arg);
    mono_add_internal_call("QVKHost.SplitCli::Version", (const void *)Version);
    mono_add_internal_call("QVKHost.SplitCli::ReadStdin", (const void *)ReadStdin);
    mono_add_internal_call("QVKHost.SplitCli::WriteStdout", (const void *)WriteStdout);
    mono_add_internal_call("QVKHost.SplitCli::ErrorText", (const void *)ErrorText);
    mono_add_internal_call("QVKHost.SplitCli::DieOfBrokenPipe", (const void *)DieOfBrokenPipe);
    return qvkhost::RunStatusMethod(assembly, "QVKHost.SplitCli:Main()", nullptr, "qvk-split", 2);
}
