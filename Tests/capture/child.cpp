// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// qvkbind's capture (QVKCallWithListing) raced by other threads' stdio, for
// qvk_capture_check (check.cpp), which gives this program its stdout and reads it:
//
//   qvk_capture_child public|raw
//
// Binds the library in that mode and initialises the host's LSL string type again and
// again, each time with the listing captured, while two threads print numbered lines
// (line.h) through the C library's stdout: one outside the runtime, and one attached to
// it that prints from GC-unsafe code, as a raw internal call would (a collection then
// waits for it while it waits for the stream's lock); a third forces collections. In
// four phases: the stream as glibc sets it up, its first use being the first capture (so
// its buffering is reported after that); fully buffered; line-buffered; unbuffered. In a
// regular file glibc is made to track the position from the second phase on, and the
// last one is reported. Each capture's listing is checked here: every line of it, nothing
// else.
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <mono/metadata/class.h>
#include <mono/metadata/mono-gc.h>
#include <mono/metadata/threads.h>

#include "line.h"
#include "qvkbind.h"
#include "qvkhost.h"

extern "C" {
void *mono_threads_enter_gc_safe_region(void **stackdata);
void mono_threads_exit_gc_safe_region(void *cookie, void **stackdata);
}

namespace
{

// Lines per printing thread and phase: enough for many captures to overlap them.
constexpr long kLines = 3000;

MonoDomain *domain;
MonoMethod *initialize;
MonoClass *lslString;

// QVKHelpers.Initialize(typeof(LSL_String)), which calls the library through QVK.Native.
void Initialize(void *)
{
    // The type object lives in this frame: the collector must scan it.
    qvkhost::GcUnsafeScope unsafe;
    void *args[] = {mono_type_get_object(domain, mono_class_get_type(lslString))};
    MonoObject *exc = nullptr;
    mono_runtime_invoke(initialize, nullptr, args, &exc);
    if (exc != nullptr) {
        fprintf(stderr, "Initialize threw %s\n", qvkhost::DescribeException(exc).c_str());
        _exit(1);
    }
}

// Holds an attached thread GC-safe for its scope, as a thread outside managed code is.
struct GcSafeScope {
    GcSafeScope() { cookie = mono_threads_enter_gc_safe_region(&stackdata); }
    ~GcSafeScope() { mono_threads_exit_gc_safe_region(cookie, &stackdata); }
    GcSafeScope(const GcSafeScope &) = delete;
    GcSafeScope &operator=(const GcSafeScope &) = delete;
    void *stackdata;
    void *cookie;
};

enum class Printer { Whole, GcUnsafe };

void PrintLines(const std::string &key, Printer how)
{
    for (long seq = 0; seq < kLines; ++seq) {
        const std::string line = qvkcapture::Line(key, seq);
        if (how == Printer::GcUnsafe) {
            qvkhost::GcUnsafeScope unsafe;
            printf("%s\n", line.c_str());
        } else {
            printf("%s\n", line.c_str());
        }
    }
    fprintf(stderr, "counted %s %ld\n", key.c_str(), kLines);
}

void Print(const std::string &key, Printer how, std::atomic<int> *running)
{
    if (how == Printer::GcUnsafe) {
        // Attached, and GC-safe but while it prints: collections come between its lines.
        MonoThread *attached = mono_thread_attach(domain);
        {
            GcSafeScope safe;
            PrintLines(key, how);
        }
        mono_thread_detach(attached);
    } else {
        PrintLines(key, how);
    }
    --*running;
}

std::atomic<long> captures{0};

// A collection at each capture at most (back to back, they would only slow the printers
// down), until `done`.
void Collect(const std::atomic<bool> *done)
{
    MonoThread *attached = mono_thread_attach(domain);
    {
        GcSafeScope safe;
        for (long next = 0; !done->load();) {
            if (captures.load() < next) {
                std::this_thread::yield();
                continue;
            }
            qvkhost::GcUnsafeScope unsafe;
            mono_gc_collect(0);
            next = captures.load() + 1;
        }
    }
    mono_thread_detach(attached);
}

std::string Listing(FILE *file)
{
    fflush(file);
    std::string text;
    char buffer[65536];
    size_t n;
    for (rewind(file); (n = fread(buffer, 1, sizeof buffer, file)) > 0;) {
        text.append(buffer, n);
    }
    return text;
}

// Captures until every printer of the phase is done.
void RacePhase(const std::string &phase, FILE *listing)
{
    std::atomic<bool> printed{false};
    std::atomic<int> running{2};
    std::thread collector(Collect, &printed);
    std::thread printers[] = {std::thread(Print, phase + "-whole", Printer::Whole, &running),
                              std::thread(Print, phase + "-gc-unsafe", Printer::GcUnsafe, &running)};
    while (running.load() > 0) {
        QVKCallWithListing(listing, Initialize, nullptr);
        ++captures;
    }
    for (std::thread &p : printers) {
        p.join();
    }
    printed.store(true);
    collector.join();
}

bool RegularFile()
{
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: qvk_capture_child public|raw\n");
        return 2;
    }
    domain = qvkhost::StartRuntime("qvk_capture_child");
    std::string error;
    MonoAssembly *host = qvkhost::LoadAssembly(QVK_MANAGED_DIR "/QVKHost.dll", &error);
    const qvkhost::BindMode mode = strcmp(argv[1], "raw") == 0 ? qvkhost::BindMode::Raw : qvkhost::BindMode::Public;
    if (host == nullptr || !qvkhost::BindLibrary(qvkhost::DefaultLibraryPath().c_str(), "QVK.Native", mode, &error)) {
        fprintf(stderr, "qvk_capture_child: %s\n", error.c_str());
        return 2;
    }
    initialize = qvkhost::FindMethod(host, "QVK.QVKHelpers:Initialize(System.Type)");
    lslString = mono_class_from_name(mono_assembly_get_image(host), "QVKHost", "LSL_String");
    FILE *listing = tmpfile();

    // The stream's first use: the first capture.
    QVKCallWithListing(listing, Initialize, nullptr);
    fprintf(stderr, "buffering %s %zu\n", __flbf(stdout) != 0 ? "line" : (__fbufsize(stdout) > 1 ? "full" : "none"),
            __fbufsize(stdout));
    captures = 1;
    RacePhase("default", listing);

    static char fullBuffer[4096], lineBuffer[1024];
    struct {
        const char *name;
        char *buffer;
        int mode;
        size_t size;
    } phases[] = {{"full", fullBuffer, _IOFBF, sizeof fullBuffer},
                  {"line", lineBuffer, _IOLBF, sizeof lineBuffer},
                  {"unbuffered", nullptr, _IONBF, 0}};
    for (const auto &p : phases) {
        fflush(stdout);
        setvbuf(stdout, p.buffer, p.mode, p.size);
        if (p.mode == _IOFBF && RegularFile()) {
            // glibc tracks the position itself from a seek on.
            fseeko(stdout, 0, SEEK_END);
        }
        RacePhase(p.name, listing);
    }
    fflush(stdout);
    if (RegularFile()) {
        fprintf(stderr, "position %lld\n", (long long)ftello(stdout));
    }

    // Each capture's listing whole, and nothing else.
    std::string want;
    for (long i = 0; i < captures.load(); ++i) {
        want += "QVKHelperInitialize*: LSL_String meth .ctor\nQVKHelperInitialize*:   nargs 1\n";
    }
    const std::string got = Listing(listing);
    if (got != want) {
        fprintf(stderr, "qvk_capture_child: %ld captures gave a listing of %zu bytes, not %zu: %.200s\n",
                captures.load(), got.size(), want.size(), got.c_str());
        return 1;
    }
    fprintf(stderr, "qvk_capture_child: %ld captures, each listing whole in its file\n", captures.load());
    return 0;
}
