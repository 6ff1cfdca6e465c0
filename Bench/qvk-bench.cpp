// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// qvk-bench: the side-by-side benchmark host.
//
// It starts the runtime as an engine would, binds the library twice (the public binding,
// entered GC-safe, and a raw one), loads the bench build of the library as a third
// binding for the native floor, and runs the managed benchmark (QVKBench.Bench). The
// timing loops are managed code; the native side only binds, makes pieces through other
// embedding calls than the library's for the per-piece breakdown, and starts processes:
// the managed side runs each of its runs in a process of its own (QVKBench.Spawn.Self).
//
// --callgrind ROW re-runs this program under callgrind and prints instruction counts per
// call for every contender on that row: the managed side brackets each contender's calls
// with client requests, and this side reads the dumps back.
//
// For the threads mode this side also sets up the collector's nursery of a run
// (--nursery, read before the runtime starts) and sums the time the collector holds the
// world stopped, from the runtime's profiler events.
#include <dirent.h>
#include <dlfcn.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/class.h>
#include <mono/metadata/loader.h>
#include <mono/metadata/object.h>
#include <mono/metadata/profiler.h>
#include <mono/metadata/reflection.h>

#include "qvkhost.h"

#ifdef QVK_HAVE_CALLGRIND_H
#include <valgrind/callgrind.h>
#endif

extern char **environ;

// The runtime's profiler API leaves this structure to its user; this one needs no state.
struct _MonoProfiler {
    int unused;
};

namespace
{

using GcUnsafe = qvkhost::GcUnsafeScope;

// ---- Callgrind client requests, called from managed code around each contender ----

int32_t OnValgrind()
{
#ifdef QVK_HAVE_CALLGRIND_H
    return RUNNING_ON_VALGRIND ? 1 : 0;
#else
    return 0;
#endif
}

void ProbeStart()
{
#ifdef QVK_HAVE_CALLGRIND_H
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
#endif
}

void ProbeStop(MonoString *name)
{
#ifdef QVK_HAVE_CALLGRIND_H
    CALLGRIND_TOGGLE_COLLECT;
    char *utf8 = mono_string_to_utf8(name);
    CALLGRIND_DUMP_STATS_AT(utf8);
    mono_free(utf8);
#else
    (void)name;
#endif
}

// ---- Per-piece variants: other ways native code can make the same pieces ----
//
// Bound as raw internal calls, so the managed caller stays GC-unsafe and the collector
// scans this frame (and the staging buffer on it) conservatively.

using CtorThunk = void (*)(MonoObject *boxedThis, MonoString *arg, MonoException **exc);

struct LslBinding {
    MonoClass *klass;
    MonoVTable *vtable;
    MonoClassField *field;
    CtorThunk thunk;
    MonoVTable *objectArrayVTable;
} lsl;

void VariantsSetup(MonoReflectionType *lslType)
{
    MonoDomain *domain = mono_domain_get();
    lsl.klass = mono_class_from_mono_type(mono_reflection_type_get_type(lslType));
    lsl.vtable = mono_class_vtable(domain, lsl.klass);
    lsl.field = mono_class_get_field_from_name(lsl.klass, "m_string");
    void *iter = nullptr;
    MonoMethod *meth;
    while ((meth = mono_class_get_methods(lsl.klass, &iter)) != nullptr) {
        if (strcmp(mono_method_get_name(meth), ".ctor") == 0 &&
            mono_signature_get_param_count(mono_method_signature(meth)) == 1) {
            lsl.thunk = (CtorThunk)mono_method_get_unmanaged_thunk(meth);
        }
    }
    lsl.objectArrayVTable = mono_class_vtable(domain, mono_array_class_get(mono_get_object_class(), 1));
}

enum Variant : int32_t {
    kStringUtf16 = 0,     // mono_string_new_utf16 only
    kStringSizeFill = 1,  // mono_string_new_size, then copy the code units in
    kBoxSpecific = 2,     // mono_object_new_specific only (m_string stays null)
    kBoxFast = 3,         // mono_object_new_fast only
    kCtorThunk = 4,       // the constructor through its thunk, on one box, same string
    kLibraryPath = 5,     // new_utf16 + new_specific + thunk: what the library does
    kCheapestPath = 6,    // new_size + fill + new_fast + thunk
    kNoCtor = 7,          // new_utf16 + new_fast + field store: skips the constructor
    kVariantCount = 8,
};

MonoString *NewPieceString(MonoDomain *domain, const mono_unichar2 *from, int32_t len, bool sizeFill)
{
    if (len == 0) {
        return mono_string_empty(domain);
    }
    if (!sizeFill) {
        return mono_string_new_utf16(domain, from, len);
    }
    MonoString *s = mono_string_new_size(domain, len);
    if (s != nullptr) {
        memcpy(mono_string_chars(s), from, 2 * (size_t)len);
    }
    return s;
}

MonoObject *NewPiece(int32_t variant, MonoDomain *domain, const mono_unichar2 *from, int32_t len, MonoObject *shared,
                     MonoString *sharedString)
{
    MonoObject *box = nullptr;
    MonoException *exc = nullptr;
    switch (variant) {
        case kStringUtf16:
            return (MonoObject *)NewPieceString(domain, from, len, false);
        case kStringSizeFill:
            return (MonoObject *)NewPieceString(domain, from, len, true);
        case kBoxSpecific:
            return mono_object_new_specific(lsl.vtable);
        case kBoxFast:
            return mono_object_new_fast(lsl.vtable);
        case kCtorThunk:
            lsl.thunk(shared, sharedString, &exc);
            return exc == nullptr ? shared : nullptr;
        case kLibraryPath: {
            MonoString *s = NewPieceString(domain, from, len, false);
            box = s == nullptr ? nullptr : mono_object_new_specific(lsl.vtable);
            if (box != nullptr) {
                lsl.thunk(box, s, &exc);
            }
            return exc == nullptr ? box : nullptr;
        }
        case kCheapestPath: {
            MonoString *s = NewPieceString(domain, from, len, true);
            box = s == nullptr ? nullptr : mono_object_new_fast(lsl.vtable);
            if (box != nullptr) {
                lsl.thunk(box, s, &exc);
            }
            return exc == nullptr ? box : nullptr;
        }
        case kNoCtor: {
            MonoString *s = NewPieceString(domain, from, len, false);
            box = s == nullptr ? nullptr : mono_object_new_fast(lsl.vtable);
            if (box != nullptr) {
                // A fresh box is young; the barrier is what a store into it needs all the same.
                mono_gc_wbarrier_set_field(box, (char *)box + mono_field_get_offset(lsl.field), (MonoObject *)s);
            }
            return box;
        }
        default:
            return nullptr;
    }
}

// Makes the pieces bounds[2i] .. +bounds[2i + 1] of `str` the way `variant` says, into a
// new object[]. 0, or -1 when something could not be made.
int32_t VariantsMakePieces(int32_t variant, MonoString *str, MonoArray *bounds, MonoArray **result)
{
    GcUnsafe unsafe;
    if (variant < 0 || variant >= kVariantCount) {
        return -1;
    }
    MonoDomain *domain = mono_domain_get();
    const uintptr_t nPieces = mono_array_length(bounds) / 2;
    const int32_t *b = mono_array_addr(bounds, int32_t, 0);
    const mono_unichar2 *subj = mono_string_chars(str);
    MonoArray *out = mono_array_new_specific(lsl.objectArrayVTable, nPieces);
    MonoObject *shared = variant == kCtorThunk ? mono_object_new_fast(lsl.vtable) : nullptr;
    if (out == nullptr || (variant == kCtorThunk && shared == nullptr)) {
        return -1;
    }
    // Staged on this stack, where the conservative scan sees them, and copied in with one
    // barriered copy per batch, as the library does.
    constexpr uintptr_t kStage = 64;
    MonoObject *staged[kStage];
    uintptr_t nStaged = 0, nOut = 0;
    for (uintptr_t i = 0; i < nPieces; ++i) {
        MonoObject *piece = NewPiece(variant, domain, subj + b[2 * i], b[2 * i + 1], shared, str);
        if (piece == nullptr) {
            return -1;
        }
        staged[nStaged++] = piece;
        if (nStaged == kStage || i + 1 == nPieces) {
            mono_gc_wbarrier_arrayref_copy(mono_array_addr(out, MonoObject *, nOut), staged, (int)nStaged);
            nOut += nStaged;
            nStaged = 0;
        }
    }
    mono_gc_wbarrier_generic_store(result, (MonoObject *)out);
    __asm__ volatile("" : : "g"(str), "g"(out), "g"(shared) : "memory");
    return 0;
}

// ---- The collector's stop-the-world pauses (the threads mode) ----

int64_t NowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// From the start of stopping the world to the end of restarting it: what every other
// thread waits. The events come in pairs, from the one thread that holds the collector's
// lock, so the start needs no synchronisation; the sum is read by others.
int64_t stopStartNs;
std::atomic<int64_t> stoppedNs{0};

void OnGcEvent(MonoProfiler *, MonoProfilerGCEvent event, uint32_t, mono_bool)
{
    if (event == MONO_GC_EVENT_PRE_STOP_WORLD) {
        stopStartNs = NowNs();
    } else if (event == MONO_GC_EVENT_POST_START_WORLD) {
        stoppedNs.fetch_add(NowNs() - stopStartNs, std::memory_order_relaxed);
    }
}

// QVKBench.GcClock.StoppedNs, a raw internal call.
int64_t StoppedNs()
{
    return stoppedNs.load(std::memory_order_relaxed);
}

void StartGcClock()
{
    static MonoProfiler profiler;
    mono_profiler_set_gc_event_callback(mono_profiler_create(&profiler), OnGcEvent);
}

// A threads run's nursery (--nursery SIZE): "default" leaves the collector's parameters
// as the environment has them; any other size is added to them, where the collector reads
// them when the runtime starts.
void SetUpNursery(const char *size)
{
    if (strcmp(size, "default") == 0) {
        return;
    }
    const char *given = getenv("MONO_GC_PARAMS");
    std::string params = given != nullptr && given[0] != '\0' ? std::string(given) + "," : std::string();
    params += std::string("nursery-size=") + size;
    setenv("MONO_GC_PARAMS", params.c_str(), 1);
}

// ---- Processes ----

// This program's own file.
std::string SelfPath()
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return "";
    }
    self[n] = '\0';
    return self;
}

// Runs args[0] (searched in PATH) with `args` and waits for it: its exit status, 128 + the
// signal that killed it, or -1 when it could not start.
int SpawnAndWait(std::vector<std::string> args)
{
    std::vector<char *> cargs;
    cargs.reserve(args.size() + 1);
    for (std::string &a : args) {
        cargs.push_back(a.data());
    }
    cargs.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, cargs[0], nullptr, nullptr, cargs.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// QVKBench.Spawn.Self: this program again, with the arguments of a string[]. Bound with
// the public binding, so the thread comes in GC-safe and stays so while it waits (a
// GC-unsafe thread that blocks would stall every collection); it is GC-unsafe only while
// it reads the array.
int32_t SpawnSelf(MonoArray *arguments)
{
    std::vector<std::string> args = {SelfPath()};
    {
        GcUnsafe unsafe;
        const uintptr_t n = mono_array_length(arguments);
        for (uintptr_t i = 0; i < n; ++i) {
            args.push_back(qvkhost::ToUtf8(mono_array_get(arguments, MonoString *, i)));
        }
    }
    return args[0].empty() ? -1 : SpawnAndWait(args);
}

// ---- Binding ----

// The bench build of the library, bound as raw internal calls of QVKBench.FloorNative:
// the per-piece path alone, and the initialiser of its own type cache, which the managed
// side calls separately.
bool BindBenchLibrary(std::string *error)
{
    void *library = dlopen(QVK_BENCH_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        *error = std::string("cannot load the bench library: ") + dlerror();
        return false;
    }
    for (const char *name : {"QVKHelperInitialize", "QVKBenchMakePieces"}) {
        void *entry = dlsym(library, name);
        if (entry == nullptr) {
            *error = std::string(QVK_BENCH_LIBRARY) + " lacks " + name;
            return false;
        }
        mono_dangerous_add_raw_internal_call((std::string("QVKBench.FloorNative::") + name).c_str(), entry);
    }
    return true;
}

int RunBenchmark(int argc, char **argv)
{
    bool threads = false;
    for (int i = 1; i < argc; ++i) {
        threads = threads || strcmp(argv[i], "--threads") == 0;
        if (strcmp(argv[i], "--nursery") == 0 && i + 1 < argc) {
            SetUpNursery(argv[i + 1]);
        }
    }
    MonoDomain *domain = qvkhost::StartRuntime("qvk-bench");
    if (threads) {
        StartGcClock();
    }
    std::string error;
    MonoAssembly *host = qvkhost::LoadAssembly(QVK_MANAGED_DIR "/QVKHost.dll", &error);
    MonoAssembly *bench = host == nullptr ? nullptr : qvkhost::LoadAssembly(QVK_BENCH_DIR "/QVKBench.dll", &error);
    const std::string lib = qvkhost::DefaultLibraryPath();
    if (bench == nullptr || !qvkhost::BindLibrary(lib.c_str(), "QVK.Native", qvkhost::BindMode::Public, &error) ||
        !qvkhost::BindLibrary(lib.c_str(), "QVK.Raw.Native", qvkhost::BindMode::Raw, &error) ||
        !BindBenchLibrary(&error)) {
        fprintf(stderr, "qvk-bench: %s\n", error.c_str());
        return 2;
    }
    qvkhost::RegisterHostCalls();
    mono_dangerous_add_raw_internal_call("QVKBench.Probe::OnValgrind", (const void *)OnValgrind);
    mono_dangerous_add_raw_internal_call("QVKBench.Probe::Start", (const void *)ProbeStart);
    mono_dangerous_add_raw_internal_call("QVKBench.Probe::Stop", (const void *)ProbeStop);
    mono_dangerous_add_raw_internal_call("QVKBench.Variants::Setup", (const void *)VariantsSetup);
    mono_dangerous_add_raw_internal_call("QVKBench.Variants::MakePieces", (const void *)VariantsMakePieces);
    mono_add_internal_call("QVKBench.Spawn::Self", (const void *)SpawnSelf);
    mono_dangerous_add_raw_internal_call("QVKBench.GcClock::StoppedNs", (const void *)StoppedNs);

    // The managed side reads its options from Environment.GetCommandLineArgs().
    mono_runtime_set_main_args(argc, argv);
    (void)domain;
    return qvkhost::RunStatusMethod(bench, "QVKBench.Bench:Main()", nullptr, "qvk-bench", 3);
}

// ---- --callgrind: run under callgrind, then read the dumps back ----

struct Dump {
    std::string contender;
    long long calls;
    long long instructions;
};

// One dump file: "desc: Trigger: Client Request: ROW|CONTENDER|CALLS" and "summary: N".
// False for any other dump: the warm-up windows' ("warm-up"), the one at exit.
bool ReadDump(const std::string &path, Dump *dump)
{
    std::ifstream in(path);
    std::string line, trigger;
    long long total = -1;
    const std::string triggerKey = "desc: Trigger: Client Request: ";
    while (std::getline(in, line)) {
        if (line.rfind(triggerKey, 0) == 0) {
            trigger = line.substr(triggerKey.size());
        } else if (line.rfind("summary: ", 0) == 0 || (total < 0 && line.rfind("totals: ", 0) == 0)) {
            total = atoll(line.c_str() + line.find(' ') + 1);
        }
    }
    const size_t bar1 = trigger.find('|'), bar2 = trigger.rfind('|');
    if (total < 0 || bar1 == std::string::npos || bar2 == bar1) {
        return false;
    }
    dump->contender = trigger.substr(bar1 + 1, bar2 - bar1 - 1);
    dump->calls = atoll(trigger.c_str() + bar2 + 1);
    dump->instructions = total;
    return dump->calls > 0;
}

// Instructions per call of the contender named `name` (its label less the number in
// front), or -1 when there is no dump of it.
double PerCall(const std::vector<Dump> &dumps, const std::string &name)
{
    for (const Dump &d : dumps) {
        const size_t space = d.contender.find(' ');
        if (space != std::string::npos && d.contender.compare(space + 1, std::string::npos, name) == 0) {
            return (double)d.instructions / (double)d.calls;
        }
    }
    return -1;
}

int RunUnderCallgrind(int argc, char **argv)
{
#ifndef QVK_HAVE_CALLGRIND_H
    (void)argc;
    (void)argv;
    fprintf(stderr, "qvk-bench: built without valgrind/callgrind.h; --callgrind is not available\n");
    return 2;
#else
    char dirTemplate[] = "/tmp/qvk-bench-cg.XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        perror("qvk-bench: mkdtemp");
        return 2;
    }
    const std::string dir = dirTemplate;
    std::vector<std::string> args = {"valgrind",
                                     "--tool=callgrind",
                                     "--collect-atstart=no",
                                     "--log-file=" + dir + "/valgrind.log",
                                     "--callgrind-out-file=" + dir + "/cg.out",
                                     SelfPath()};
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    args.emplace_back("--callgrind-child");
    const int status = SpawnAndWait(args);
    if (status == -1) {
        fprintf(stderr, "qvk-bench: cannot start valgrind (scripts/setup.sh test installs it)\n");
        return 2;
    }
    if (status == 2) {
        return 2;  // a usage or start-up error, which the run has reported on stderr
    }
    if (status != 0) {
        fprintf(stderr, "qvk-bench: the run under callgrind failed; see %s/valgrind.log\n", dir.c_str());
        return 1;
    }
    std::vector<std::string> files;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (strncmp(e->d_name, "cg.out.", 7) == 0) {
                files.push_back(dir + "/" + e->d_name);
            }
        }
        closedir(d);
    }
    std::vector<Dump> dumps;
    for (const std::string &f : files) {
        Dump dump;
        if (ReadDump(f, &dump)) {
            dumps.push_back(dump);
        }
    }
    std::sort(dumps.begin(), dumps.end(), [](const Dump &a, const Dump &b) { return a.contender < b.contender; });
    const double managed = PerCall(dumps, "managed splitter");
    printf("\nInstructions per call under callgrind (dumps in %s):\n", dir.c_str());
    printf("%-44s %14s %10s\n", "contender", "Ir per call", "/ managed");
    for (const Dump &d : dumps) {
        const double perCall = (double)d.instructions / (double)d.calls;
        printf("%-44s %14.0f %10s\n", d.contender.c_str(), perCall,
               managed > 0 ? std::to_string(perCall / managed).substr(0, 5).c_str() : "-");
    }
    const double pub = PerCall(dumps, "library (public)"), raw = PerCall(dumps, "library (raw)");
    if (pub >= 0 && raw >= 0) {
        printf("\nthe public binding over the raw one: %+.0f Ir per call\n", pub - raw);
    }
    const double pub2 = PerCall(dumps, "library (public), second domain");
    const double raw2 = PerCall(dumps, "library (raw), second domain");
    if (pub > 0 && raw > 0 && pub2 >= 0 && raw2 >= 0) {
        printf("second domain / root domain: public %.3f, raw %.3f\n", pub2 / pub, raw2 / raw);
    }
    return dumps.empty() ? 1 : 0;
#endif
}

}  // namespace

int main(int argc, char **argv)
{
    bool callgrind = false, child = false;
    for (int i = 1; i < argc; ++i) {
        callgrind = callgrind || strcmp(argv[i], "--callgrind") == 0;
        child = child || strcmp(argv[i], "--callgrind-child") == 0;
    }
    if (callgrind && !child) {
        return RunUnderCallgrind(argc, argv);
    }
    return RunBenchmark(argc, argv);
}
