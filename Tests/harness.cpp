// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

#include "harness.h"

#include <dlfcn.h>
#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a predefined macro, Clang through __has_feature. The Clang
// test sits in an #if of its own, since a preprocessor without __has_feature could not parse the
// call.
#define QVK_TESTS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVK_TESTS_ASAN 1
#endif
#endif
#ifdef QVK_TESTS_ASAN
#include <sanitizer/asan_interface.h>
#endif
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/class.h>
#include <mono/metadata/loader.h>
#include <mono/metadata/reflection.h>

#include "qvkhost.h"

// RunProcess hands this on, so a program it starts sees the environment of the test process.
extern char **environ;

namespace harness
{
namespace
{

// Both are set once by SetUp, before the first test. Class and Method look in the test assembly
// first and then in the host's, so a name found in both resolves to the test's.
MonoAssembly *hostAssembly;
MonoAssembly *testAssembly;

// Raw internal calls (the caller stays GC-unsafe while they read the object).
int32_t ObjectDomainId(MonoObject *obj)
{
    return mono_domain_get_id(mono_object_get_domain(obj));
}

// The library's test build counts splits that entered it and never returned, and slots
// claimed and not published; -1 when the library bound is not that build.
int32_t (*unreturnedCalls)();
// Like the counter above and the three below, this is null until SetUp has looked the symbol up,
// and stays null when the library does not export it.
int32_t (*slotsBeingFilled)();
int32_t (*regionsEntered)();
int32_t (*fallbacksTaken)(int32_t);
int32_t (*leavesUntried)(int32_t);

int32_t UnreturnedCalls()
{
    return unreturnedCalls != nullptr ? unreturnedCalls() : -1;
}

int32_t SlotsBeingFilled()
{
    return slotsBeingFilled != nullptr ? slotsBeingFilled() : -1;
}

// Called by a managed thread that caught an abort. The runtime may have unwound native
// frames below it without running their epilogues (see docs/DESIGN.md on aborted threads);
// AddressSanitizer would then still see those dead frames' redzones and report the next
// use of that stack. This clears the shadow of the unused stack below the caller.
void ForgetUnwoundFrames()
{
#ifdef QVK_TESTS_ASAN
    constexpr uintptr_t kBelow = 256 * 1024;  // far deeper than any split's frames
    // The stack grows down, so the cleared region ends at this frame's address and the live frames
    // of the callers, above it, keep their redzones.
    const uintptr_t here = (uintptr_t)__builtin_frame_address(0);
    __asan_unpoison_memory_region((void *)(here - kBelow), kBelow);
#endif
}

// Starts the runtime once for the whole test process and binds the library both ways.
class RuntimeEnvironment : public testing::Environment
{
  public:
    // gtest calls this from RUN_ALL_TESTS, before any test body. The assemblies load first because
    // binding needs the managed classes, and a failure aborts the process, as no test can run
    // without the runtime and both bindings.
    void SetUp() override
    {
        qvkhost::StartRuntime("qvk-tests");
        std::string error;
        hostAssembly = qvkhost::LoadAssembly(QVK_MANAGED_DIR "/QVKHost.dll", &error);
        testAssembly = qvkhost::LoadAssembly(QVK_TEST_DIR "/QVKTests.dll", &error);
        const std::string lib = qvkhost::DefaultLibraryPath();
        if (hostAssembly == nullptr || testAssembly == nullptr ||
            !qvkhost::BindLibrary(lib.c_str(), "QVK.Native", qvkhost::BindMode::Public, &error) ||
            !qvkhost::BindLibrary(lib.c_str(), "QVK.Raw.Native", qvkhost::BindMode::Raw, &error)) {
            fprintf(stderr, "test host: %s\n", error.c_str());
            abort();
        }
        qvkhost::RegisterHostCalls();
        mono_dangerous_add_raw_internal_call("QVKTest.RuntimeProbe::ObjectDomainId", (const void *)ObjectDomainId);
        mono_dangerous_add_raw_internal_call("QVKTest.RuntimeProbe::UnreturnedCalls", (const void *)UnreturnedCalls);
        // RTLD_NOLOAD opens nothing new: it gives a handle only to a copy already in the process,
        // so the counters read below belong to the library the runtime calls. The handle is never
        // closed, which keeps the function pointers valid.
        void *library = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
        mono_dangerous_add_raw_internal_call("QVKTest.RuntimeProbe::SlotsBeingFilled", (const void *)SlotsBeingFilled);
        mono_dangerous_add_raw_internal_call("QVKTest.RuntimeProbe::ForgetUnwoundFrames",
                                             (const void *)ForgetUnwoundFrames);
        unreturnedCalls = library == nullptr ? nullptr : (int32_t(*)())dlsym(library, "QVKTestUnreturnedCalls");
        slotsBeingFilled = library == nullptr ? nullptr : (int32_t(*)())dlsym(library, "QVKTestSlotsBeingFilled");
        regionsEntered = library == nullptr ? nullptr : (int32_t(*)())dlsym(library, "QVKTestRegionsEntered");
        fallbacksTaken = library == nullptr ? nullptr : (int32_t(*)(int32_t))dlsym(library, "QVKTestFallbacksTaken");
        leavesUntried = library == nullptr ? nullptr : (int32_t(*)(int32_t))dlsym(library, "QVKTestLeavesUntried");
    }
};

}  // namespace

int32_t RegionsEntered()
{
    return regionsEntered != nullptr ? regionsEntered() : -1;
}

int32_t FallbacksTaken(int32_t reliance)
{
    return fallbacksTaken != nullptr ? fallbacksTaken(reliance) : -1;
}

int32_t LeavesUntried(int32_t reliance)
{
    return leavesUntried != nullptr ? leavesUntried(reliance) : -1;
}

MonoDomain *Domain()
{
    return mono_domain_get();
}

// Returns null when neither assembly has the class.
MonoClass *Class(const char *nameSpace, const char *name)
{
    MonoClass *klass = mono_class_from_name(mono_assembly_get_image(testAssembly), nameSpace, name);
    return klass != nullptr ? klass : mono_class_from_name(mono_assembly_get_image(hostAssembly), nameSpace, name);
}

MonoMethod *Method(const char *fullName)
{
    MonoMethod *m = qvkhost::FindMethod(testAssembly, fullName);
    return m != nullptr ? m : qvkhost::FindMethod(hostAssembly, fullName);
}

MonoClass *LslStringClass()
{
    return Class("QVKHost", "LSL_String");
}

// Both failures are recorded without ending the test, so callers must cope with a null result. The
// arguments follow the runtime's invoke convention: a value type is passed by its address, a
// reference as the object pointer itself.
MonoObject *Invoke(const char *fullName, void **args)
{
    MonoMethod *method = Method(fullName);
    if (method == nullptr) {
        ADD_FAILURE() << "no method " << fullName;
        return nullptr;
    }
    MonoObject *exc;
    MonoObject *result = qvkhost::InvokeStatic(method, args, &exc);
    if (exc != nullptr) {
        ADD_FAILURE() << fullName << " threw " << qvkhost::DescribeException(exc);
    }
    return result;
}

std::string Scenario(const char *fullName, void **args)
{
    // The scope has to cover the copy as well as the call: until Text has copied the units, the
    // returned string is held only by this native local.
    GcUnsafe unsafe;
    MonoObject *problem = Invoke(fullName, args);
    return problem == nullptr ? "the scenario did not finish" : Utf8(Text((MonoString *)problem));
}

std::string BindingName(const testing::TestParamInfo<Mode> &info)
{
    return info.param == kPublic ? "Public" : "Raw";
}

namespace
{

void BindHostType()
{
    Invoke("QVKTest.Domains:UseHostLSL()", nullptr);
    // ASSERT_EQ returns from this helper alone, but gtest skips the test body after a fatal
    // failure in SetUp.
    ASSERT_EQ(Initialize(kRaw, LslStringClass()), 0);
}

// A test built from a table row instead of a TEST macro. binding_ matters only to a case that has
// kBinding among its arguments.
class ScenarioTest : public testing::Test
{
  public:
    ScenarioTest(const ScenarioCase &c, int binding) : case_(c), binding_(binding) {}

  protected:
    void SetUp() override { BindHostType(); }
    void TearDown() override { BindHostType(); }

    void TestBody() override
    {
        if (case_.gcParams != nullptr) {
            // A missing setting fails the case instead of skipping it. The match is by substring,
            // so other options may stand beside the one needed.
            const char *params = getenv("MONO_GC_PARAMS");
            ASSERT_TRUE(params != nullptr && strstr(params, case_.gcParams) != nullptr)
                << "run with MONO_GC_PARAMS=" << case_.gcParams;
        }
        // A copy, because kBinding is replaced in place and the call takes the address of each
        // int. The vector must not grow once those addresses are taken. With arguments {3,
        // kBinding} and the raw binding, the scenario gets 3 and 1.
        std::vector<int> values = case_.args;
        std::vector<void *> args;
        for (int &v : values) {
            v = v == kBinding ? binding_ : v;
            args.push_back(&v);
        }
        EXPECT_EQ(Scenario(case_.scenario, args.data()), "");
    }

  private:
    ScenarioCase case_;
    int binding_;
};

bool RunsPerBinding(const ScenarioCase &c)
{
    for (int v : c.args) {
        if (v == kBinding) {
            return true;
        }
    }
    return false;
}

// The analyser takes the factory RegisterTest hands to gtest's registry, which keeps it
// for the life of the process, for a leak; it is left this one call.
void RegisterScenarioTest(const std::string &suite, const std::string &name, const char *value, const char *file,
                          const ScenarioCase &c, Mode mode)
{
#ifndef __clang_analyzer__
    // The factory copies the case, so the table may go away before the test runs, but the case's C
    // strings are not copied and must last as long as the process. It returns testing::Test *, the
    // fixture type of plain TEST cases, because gtest fails a suite that mixes fixture types.
    testing::RegisterTest(suite.c_str(), name.c_str(), nullptr, value, file, 0,
                          [c, mode]() -> testing::Test * { return new ScenarioTest(c, mode); });
#endif
}

}  // namespace

bool RegisterScenarios(const char *file, const std::vector<ScenarioCase> &cases)
{
    for (const ScenarioCase &c : cases) {
        if (!RunsPerBinding(c)) {
            // The mode is only a filler here, since no argument of the case refers to it.
            RegisterScenarioTest(c.suite, c.name, nullptr, file, c, kPublic);
            continue;
        }
        // A case with suite "Domains" and name "Cycles" becomes "Bindings/Domains.Cycles/Public"
        // with value "0" and "Bindings/Domains.Cycles/Raw" with value "1". BindingName ignores the
        // index 0 passed with the mode.
        for (Mode mode : {kPublic, kRaw}) {
            RegisterScenarioTest(std::string("Bindings/") + c.suite, std::string(c.name) + "/" + BindingName({mode, 0}),
                                 mode == kPublic ? "0" : "1", file, c, mode);
        }
    }
    return true;
}

// Gives -1 when the call yields no object to unbox; Invoke has then recorded the reason if the
// method was missing or threw.
int Initialize(Mode mode, MonoClass *klass)
{
    int m = mode;
    void *args[] = {&m, mono_type_get_object(Domain(), mono_class_get_type(klass))};
    MonoObject *r = Invoke("QVKTest.Calls:Initialize(int,System.Type)", args);
    return r == nullptr ? -1 : *(int *)mono_object_unbox(r);
}

MonoString *NewString(const std::u16string &s)
{
    // The length is passed explicitly, so zero units and lone surrogates inside the text survive.
    return mono_string_new_utf16(Domain(), (const mono_unichar2 *)s.data(), (int32_t)s.size());
}

// Copies the units out of the managed heap, so the result stays valid after the GC-unsafe scope
// ends. The string must not be null.
std::u16string Text(MonoString *s)
{
    return std::u16string((const char16_t *)mono_string_chars(s), (size_t)mono_string_length(s));
}

std::string Utf8(const std::u16string &s)
{
    std::string out;
    for (char16_t c : s) {
        if (c >= 0x20 && c < 0x7f) {
            out += (char)c;
        } else {
            char buf[12];
            snprintf(buf, sizeof buf, "\\u%04x", (unsigned)c);
            out += buf;
        }
    }
    return out;
}

MonoArray *NewObjectArray(uintptr_t n)
{
    return mono_array_new(Domain(), mono_get_object_class(), n);
}

namespace
{

MonoObject *NewLslString(MonoClass *lslClass, MonoString *s)
{
    // Allocation runs no constructor and leaves the fields zeroed. The setter takes a reference
    // field's new value as the pointer itself, so null stores a null string.
    MonoObject *box = mono_object_new(Domain(), lslClass);
    mono_field_set_value(box, mono_class_get_field_from_name(lslClass, "m_string"), s);
    return box;
}

MonoObject *NewItem(const ListItem &item, MonoClass *lslClass)
{
    switch (item.kind) {
        case Kind::Lsl:
            return NewLslString(lslClass, NewString(item.text));
        case Kind::LslNullString:
            return NewLslString(lslClass, nullptr);
        case Kind::BoxedInt: {
            int value = 44;
            return mono_value_box(Domain(), mono_get_int32_class(), &value);
        }
        case Kind::BareString:
            return (MonoObject *)NewString(item.text);
        case Kind::Null:
            return nullptr;
    }
    return nullptr;
}

}  // namespace

MonoArray *NewList(const std::vector<ListItem> &items, MonoClass *lslClass)
{
    MonoArray *list = NewObjectArray(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        // Each item goes into the array as soon as it is made, so no reference waits in heap
        // memory the collector does not scan. The macro stores through the write barrier, which a
        // generational collector needs.
        mono_array_setref(list, i, NewItem(items[i], lslClass));
    }
    return list;
}

model::Item ModelItem(const ListItem &item)
{
    // An LSL string with empty text stays an item holding "", while the other kinds become
    // nullopt.
    return item.kind == Kind::Lsl ? model::Item(item.text) : std::nullopt;
}

std::vector<model::Item> ModelList(const std::vector<ListItem> &items)
{
    std::vector<model::Item> out;
    out.reserve(items.size());
    for (const ListItem &item : items) {
        // Ignored kinds still take a place, so a spacer's index in the model's list equals the
        // index ReadResult finds in the managed array.
        out.push_back(ModelItem(item));
    }
    return out;
}

// An exception comes back as the returned object, so callers must ask IsException before treating
// the result as an array.
MonoObject *SplitOutcome(Mode mode, MonoString *subject, MonoArray *separators, MonoArray *spacers, int keepNulls)
{
    int m = mode;
    void *args[] = {&m, subject, separators, spacers, &keepNulls};
    return Invoke("QVKTest.Calls:SplitOutcome(int,string,object[],object[],int)", args);
}

bool IsException(MonoObject *obj)
{
    return obj != nullptr && mono_object_isinst(obj, mono_get_exception_class()) != nullptr;
}

std::string Describe(MonoObject *obj)
{
    return obj == nullptr ? "null" : qvkhost::DescribeException(obj);
}

std::vector<model::Element> ReadResult(MonoArray *result, MonoArray *spacers)
{
    std::vector<model::Element> out;
    MonoClassField *field = mono_class_get_field_from_name(LslStringClass(), "m_string");
    for (uintptr_t i = 0; i < mono_array_length(result); ++i) {
        MonoObject *elem = mono_array_get(result, MonoObject *, i);
        int spacer = -1;
        for (uintptr_t j = 0; j < mono_array_length(spacers); ++j) {
            // Spacers are matched by identity, not by text, and the first match wins: one object
            // at positions 1 and 3 is reported as 1. Null elements are left out, or they would
            // match a null entry in the spacer list.
            if (elem != nullptr && mono_array_get(spacers, MonoObject *, j) == elem) {
                spacer = (int)j;
                break;
            }
        }
        MonoString *s = nullptr;
        // The class is checked before the field is read, because the field's offset means nothing
        // in an object of another type.
        if (elem != nullptr && mono_object_get_class(elem) == LslStringClass()) {
            mono_field_get_value(elem, field, &s);
        }
        if (s == nullptr) {
            // This replaces whatever index was found above, so even an object from the spacer list
            // is reported as -2 if it holds no LSL string.
            out.push_back({u"<not an LSL string>", -2});
        } else {
            out.push_back({Text(s), spacer});
        }
    }
    return out;
}

// A piece "a" followed by the spacer "," at index 0 reads ['a', ','(spacer 0)].
std::string Show(const std::vector<model::Element> &list)
{
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        out += (i ? ", '" : "'") + Utf8(list[i].text) + "'";
        if (list[i].spacer >= 0) {
            out += "(spacer " + std::to_string(list[i].spacer) + ")";
        }
    }
    return out + "]";
}

ProcessResult RunProcess(const std::vector<std::string> &argv)
{
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the original pipe ends out of the program started; the duplicates made
    // on descriptors 1 and 2 do not inherit the flag and stay open.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        return {-1, "", "pipe failed"};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv) {
        // posix_spawn wants pointers to non-const but does not write through them. The strings
        // stay owned by argv, which outlives the call.
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    // The runtime of this process ignores SIGPIPE, and an ignored signal stays ignored
    // across exec: the program gets SIGPIPE's default action back, as from a shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    // The program is named by path: unlike posix_spawnp, this does not search PATH.
    const int spawned = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or the reads below would never see end of file and the
    // loop would not finish.
    close(outPipe[1]);
    close(errPipe[1]);
    ProcessResult r{-1, "", ""};
    // No child exists in this case, so there is nothing to wait for and pid must not be used.
    if (spawned != 0) {
        r.err = "cannot start " + argv[0];
        close(outPipe[0]);
        close(errPipe[0]);
        return r;
    }
    // Both pipes are drained together: reading one to its end first could deadlock with a program
    // blocked on filling the other.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN, so a hang-up leads to a read too:
            // it collects what is left, then returns 0.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buf[4096];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, (size_t)n);
                } else {
                    close(fds[i].fd);
                    // poll skips negative descriptors, so the finished pipe drops out while the
                    // other is still read.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit code of 3 gives 3, and death by SIGSEGV, signal 11, gives 139, as a shell reports
    // it.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace harness

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // gtest takes ownership of the environment and deletes it. The runtime starts only inside
    // RUN_ALL_TESTS, so listing the tests does not start it.
    testing::AddGlobalTestEnvironment(new harness::RuntimeEnvironment);
    return RUN_ALL_TESTS();
}
