// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The kit as a C host and a managed engine take it: the drop-in binding's wrappers
// (QVK.QVKHelpers in kit/QVKNative.cs), called from managed code as an engine calls them
// (the checks are in fixtures/DropIn.cs); qvkbind's binding step and its listing step; and
// the kit's copies of the library's list of entry points.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <mono/jit/jit.h>
#include <mono/metadata/class.h>
#include <mono/metadata/object.h>
#include <mono/metadata/reflection.h>

#include "entry_points.h"
#include "harness.h"
#include "qvkbind.h"

namespace
{

const bool registered = harness::RegisterScenarios(
    __FILE__,
    {
        {"DropIn",
         "SplitReturnsTheListAndThrowsWhatComesBack",
         "QVKTest.DropIn:SplitReturnsTheListAndThrowsWhatComesBack()",
         {}},
        {"DropIn",
         "InitializeRefusesWhatTheLibraryWouldAbortOn",
         "QVKTest.DropIn:InitializeRefusesWhatTheLibraryWouldAbortOn()",
         {}},
        {"DropIn",
         "MaskConversionsFollowTheByteBitLayout",
         "QVKTest.DropIn:MaskConversionsFollowTheByteBitLayout()",
         {}},
        {"DropIn", "AffinityRoundTripsThroughTheKernel", "QVKTest.DropIn:AffinityRoundTripsThroughTheKernel()", {}},
    });

// The entry points the partial stand-in of Bind's cases lacks (QVK_STUB_LACKS of
// Tests/bind.cmake: "GetAffinity, SetAffinity").
std::vector<std::string> StubLacks()
{
    std::vector<std::string> names;
    const std::string text = QVK_STUB_LACKS;
    for (size_t start = 0, end; start < text.size(); start = end + 2) {
        end = std::min(text.find(", ", start), text.size());
        names.push_back(text.substr(start, end - start));
    }
    return names;
}

std::string Joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

bool Recorded(const char *managedClass, const char *mode)
{
    const std::string key = std::string("qvkhelpers: ") + managedClass + " bound, " + mode + " mode";
    return g_quark_try_string(key.c_str()) != 0;
}

// The binding step reports what an engine needs to fix: a library that does not load, or
// each entry point a library lacks (the result counts them), and says nothing when all are
// bound. Nothing is bound, or recorded for the managed kit, unless all are found.
TEST(BindStep, ReportsWhatCouldNotBeBoundAndBindsNothingThen)
{
    const std::vector<std::string> entryPoints = ListedEntryPoints();
    ASSERT_FALSE(entryPoints.empty()) << QVK_ENTRY_POINTS_FILE;
    struct {
        const char *library;
        const char *managedClass;
        int result;
        std::vector<std::string> messageHas;
    } cases[] = {
        {QVK_LIBRARY_FILE, "QVKTest.BindStepProbe", 0, {}},
        {"/nonexistent/libqvkhelpers.so.1",
         "QVKTest.BindStepMissing",
         -1,
         {"cannot load the library", "/nonexistent/libqvkhelpers.so.1"}},
        {"libm.so.6",
         "QVKTest.BindStepLibm",
         (int)entryPoints.size(),
         {"libm.so.6 lacks the entry points: " + Joined(entryPoints)}},
        {QVK_STUB_PARTIAL_FILE,
         "QVKTest.BindStepPartial",
         (int)StubLacks().size(),
         {"libqvk_bind_stub_partial.so lacks the entry points: " QVK_STUB_LACKS}},
    };
    for (const auto &c : cases) {
        char message[512] = "not cleared";
        EXPECT_EQ(QVKBindLibrary(c.library, c.managedClass, QVK_BIND_PUBLIC, message, sizeof message), c.result)
            << c.library << ": " << message;
        if (c.messageHas.empty()) {
            EXPECT_STREQ(message, "") << c.library;
        }
        for (const std::string &part : c.messageHas) {
            EXPECT_NE(std::string(message).find(part), std::string::npos) << c.library << ": " << message;
        }
        EXPECT_EQ(Recorded(c.managedClass, "Public"), c.result == 0) << c.library;
        EXPECT_FALSE(Recorded(c.managedClass, "Raw")) << c.library;
    }
    // A message buffer too small for the whole text is cut, not overrun.
    char tiny[8];
    EXPECT_EQ(QVKBindLibrary("libm.so.6", "QVKTest.BindStepProbe", QVK_BIND_RAW, tiny, sizeof tiny), 5);
    EXPECT_EQ(std::string(tiny), "libm.so");
}

// ---- QVKCallWithListing ----

constexpr const char *kMeth = "QVKHelperInitialize*: LSL_String meth ";
constexpr const char *kNargs = "QVKHelperInitialize*:   nargs ";

std::string ReadAll(FILE *file)
{
    fflush(file);
    rewind(file);
    std::string text;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    return text;
}

// What reaches standard output while `body` runs: descriptor 1 points at a temporary
// file meanwhile.
std::string StdoutOf(const std::function<void()> &body)
{
    fflush(stdout);
    FILE *file = tmpfile();
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
    body();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text = ReadAll(file);
    fclose(file);
    return text;
}

// The call QVKCallWithListing makes: the class to bind, amid output of its own through
// stdio and through the descriptor.
void InitializeAmidOtherOutput(void *context)
{
    printf("before the listing\n");
    const char raw[] = "through the descriptor\n";
    EXPECT_EQ(write(STDOUT_FILENO, raw, sizeof raw - 1), (ssize_t)(sizeof raw - 1));
    EXPECT_EQ(harness::Initialize(harness::kPublic, (MonoClass *)context), 0);
    printf("after the listing\n");
}

MonoClass *ManyConstructors(int n)
{
    harness::GcUnsafe unsafe;
    void *args[] = {&n};
    auto *type = (MonoReflectionType *)harness::Invoke("QVKTest.EmittedTypes:ManyConstructors(int)", args);
    return mono_class_from_mono_type(mono_reflection_type_get_type(type));
}

// Binds the host's type again, its listing dropped.
void RebindHostType()
{
    EXPECT_EQ(QVKCallWithListing(nullptr, InitializeAmidOtherOutput, harness::LslStringClass()), 0);
}

// What goes through stdio during the call comes out after it, in order; what is written to
// the descriptor itself goes straight out.
TEST(ListingStep, ListingGoesToItsStreamAndEverythingElseToStdout)
{
    const std::string other = "through the descriptor\nbefore the listing\nafter the listing\n";
    FILE *listing = tmpfile();
    std::string out = StdoutOf(
        [&] { EXPECT_EQ(QVKCallWithListing(listing, InitializeAmidOtherOutput, harness::LslStringClass()), 0); });
    EXPECT_EQ(out, other);
    EXPECT_EQ(ReadAll(listing), std::string(kMeth) + ".ctor\n" + kNargs + "1\n");
    fclose(listing);

    // NULL drops the listing; stdout takes it in its place, among the other stdio lines.
    out = StdoutOf([&] { RebindHostType(); });
    EXPECT_EQ(out, other);
    out = StdoutOf(
        [&] { EXPECT_EQ(QVKCallWithListing(stdout, InitializeAmidOtherOutput, harness::LslStringClass()), 0); });
    EXPECT_EQ(out, std::string("through the descriptor\nbefore the listing\n") + kMeth + ".ctor\n" + kNargs +
                       "1\nafter the listing\n");
}

// The call of qvkbind's ListingLineAfterAnUnfinishedLine: the listing printed amid a line.
void InitializeAmidALine(void *mode)
{
    printf("an unfinished ");
    EXPECT_EQ(harness::Initialize(*(harness::Mode *)mode, harness::LslStringClass()), 0);
    printf("line\n");
}

// A line of the listing printed after an unfinished line is still the listing's (each is
// one printf): taken out whole, the other line left whole, by both kits' captures, through
// both bindings.
TEST(ListingStep, ListingLineAfterAnUnfinishedLineIsTakenOut)
{
    for (harness::Mode mode : {harness::kPublic, harness::kRaw}) {
        EXPECT_EQ(StdoutOf([&] { EXPECT_EQ(QVKCallWithListing(nullptr, InitializeAmidALine, &mode), 0); }),
                  "an unfinished line\n")
            << "qvkbind, binding " << mode;
        int raw = mode == harness::kRaw;
        void *args[] = {&raw};
        EXPECT_EQ(StdoutOf([&] { harness::Invoke("QVKTest.Capture:ListingAfterAnUnfinishedLine(int)", args); }),
                  "an unfinished line\n")
            << "the C# kit, binding " << mode;
    }
    RebindHostType();
}

// A listing longer than a pipe holds (64 KB) does not hold the call up: the stream writes
// to a file meanwhile.
TEST(ListingStep, ListingOfThousandsOfMethodsDoesNotBlock)
{
    MonoClass *many = ManyConstructors(3000);
    FILE *listing = tmpfile();
    const std::string out =
        StdoutOf([&] { EXPECT_EQ(QVKCallWithListing(listing, InitializeAmidOtherOutput, many), 0); });
    EXPECT_EQ(out, "through the descriptor\nbefore the listing\nafter the listing\n");
    const std::string text = ReadAll(listing);
    fclose(listing);
    std::vector<std::string> lines;
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 6002U) << text.size() << " bytes";
    EXPECT_GT(text.size(), 65536U);
    EXPECT_EQ(lines[1], std::string(kNargs) + "2");
    EXPECT_EQ(lines.back(), std::string(kNargs) + "1");
    RebindHostType();
}

// ---- The runtime ----

std::string KitString(const char *getter)
{
    harness::GcUnsafe unsafe;
    auto *text = (MonoString *)harness::Invoke(getter, nullptr);
    return text == nullptr ? "(null)" : harness::Utf8(harness::Text(text));
}

// The kit names the runtime it runs on as the runtime itself does, and the one it was
// verified on, of which the build's floor is the major and minor version: an engine that
// compares the two can log that it runs on a runtime never verified.
TEST(KitRuntime, NamesTheRunningRuntimeAndTheVerifiedOneOfTheFloor)
{
    char *info = mono_get_runtime_build_info();
    const std::string build = info;
    mono_free(info);
    const std::string running = build.substr(0, build.find(' '));
    ASSERT_FALSE(running.empty()) << build;
    EXPECT_EQ(KitString("QVK.QVKHelpers:get_RunningRuntime()"), running) << build;
    const std::string verified = KitString("QVK.QVKHelpers:get_VerifiedRuntime()");
    EXPECT_EQ(verified.rfind(QVK_MONO_FLOOR ".", 0), 0U) << verified << " is not of the floor " << QVK_MONO_FLOOR;
}

// ---- The list of entry points ----

std::vector<std::string> DeclaredMethods(MonoClass *klass)
{
    std::vector<std::string> names;
    gpointer iter = nullptr;
    while (MonoMethod *m = mono_class_get_methods(klass, &iter)) {
        names.emplace_back(mono_method_get_name(m));
    }
    return names;
}

// The list is kept once, in Engine/CMakeLists.txt, and written to entry-points.txt; the
// kit's declarations, its managed binding list and qvkbind's table must follow it.
TEST(EntryPoints, TheKitDeclaresAndBindsTheLibrarysList)
{
    const std::vector<std::string> library = ListedEntryPoints();
    ASSERT_FALSE(library.empty()) << QVK_ENTRY_POINTS_FILE;
    EXPECT_EQ(DeclaredMethods(harness::Class("QVK", "Native")), library);
    EXPECT_EQ(DeclaredMethods(harness::Class("QVK.Raw", "Native")), library);
    EXPECT_EQ(std::vector<std::string>(qvkEntryPoints, qvkEntryPoints + QVK_ENTRY_POINT_COUNT), library);

    harness::GcUnsafe unsafe;
    MonoClass *binding = harness::Class("QVK", "NativeBinding");
    ASSERT_NE(binding, nullptr);
    MonoVTable *vtable = mono_class_vtable(harness::Domain(), binding);
    mono_runtime_class_init(vtable);
    MonoArray *names = nullptr;
    mono_field_static_get_value(vtable, mono_class_get_field_from_name(binding, "EntryPoints"), &names);
    ASSERT_NE(names, nullptr);
    std::vector<std::string> bound;
    for (uintptr_t i = 0; i < mono_array_length(names); ++i) {
        bound.push_back(qvkhost::ToUtf8(mono_array_get(names, MonoString *, i)));
    }
    EXPECT_EQ(bound, library);
}

// The entry points of a library file that dlsym finds, in the list's order, among `names`.
std::vector<std::string> Defined(const char *file, const std::vector<std::string> &names)
{
    std::vector<std::string> found;
    void *library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    for (const std::string &name : names) {
        if (library != nullptr && dlsym(library, name.c_str()) != nullptr) {
            found.push_back(name);
        }
    }
    if (library != nullptr) {
        dlclose(library);
    }
    return found;
}

// The hosts that bind by address name each entry point in code of their own, which the
// list cannot write: the example engine linked with the library (examples/engine-host.c,
// built with ENGINE_LINKED), whose table is read here, and the stand-ins of Bind's cases
// (Tests/bind/stub.c), whose functions are looked up. Each must have the list, in its
// order; the partial stand-in all of it but QVK_STUB_LACKS.
TEST(EntryPoints, TheHostsThatBindByAddressBindTheLibrarysList)
{
    const std::vector<std::string> library = ListedEntryPoints();
    ASSERT_FALSE(library.empty()) << QVK_ENTRY_POINTS_FILE;

    std::ifstream source(QVK_EXAMPLES_DIR "/engine-host.c");
    ASSERT_TRUE(source.is_open()) << QVK_EXAMPLES_DIR "/engine-host.c";
    // Its table's rows: {"QVK.Native::NAME", (const void *)FUNCTION},
    const std::string callPrefix = "{\"QVK.Native::", functionPrefix = "\", (const void *)";
    std::vector<std::string> named, bound;
    for (std::string line; std::getline(source, line);) {
        const size_t call = line.find(callPrefix);
        const size_t function = line.find(functionPrefix);
        const size_t end = line.find('}', function);
        if (call != std::string::npos && function != std::string::npos && end != std::string::npos) {
            named.push_back(line.substr(call + callPrefix.size(), function - call - callPrefix.size()));
            bound.push_back(line.substr(function + functionPrefix.size(), end - function - functionPrefix.size()));
        }
    }
    EXPECT_EQ(named, library) << "the internal calls engine-host.c registers";
    EXPECT_EQ(bound, library) << "the functions engine-host.c registers them with";

    EXPECT_EQ(Defined(QVK_STUB_FILE, library), library);
    const std::vector<std::string> lacks = StubLacks();
    std::vector<std::string> partial;
    std::copy_if(library.begin(), library.end(), std::back_inserter(partial),
                 [&](const std::string &name) { return std::find(lacks.begin(), lacks.end(), name) == lacks.end(); });
    ASSERT_EQ(partial.size() + lacks.size(), library.size()) << "QVK_STUB_LACKS: " << QVK_STUB_LACKS;
    EXPECT_EQ(Defined(QVK_STUB_PARTIAL_FILE, library), partial);
}

}  // namespace
