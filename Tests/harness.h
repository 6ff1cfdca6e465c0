// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// The test host: one real runtime per test process, the library bound both ways, and
// helpers that build runtime objects and read results back.
//
// Tests run on the main thread, which the runtime leaves GC-safe. Code that holds runtime
// objects in native locals must be inside a GcUnsafe scope: only then does the collector
// stop this thread and scan its stack. Never keep references in heap memory (std::vector).
#ifndef QVK_TEST_HARNESS_H
#define QVK_TEST_HARNESS_H

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mono/metadata/object.h>

#include "qvkhost.h"
#include "split_model.h"

namespace harness
{

enum Mode { kPublic = 0, kRaw = 1 };  // QVK.Native (GC-safe entry), QVK.Raw.Native (GC-unsafe)

using GcUnsafe = qvkhost::GcUnsafeScope;

// True in the public-API build (QVK_PUBLIC_API_ONLY), whose libraries take every fallback of
// what they rely on beyond the runtime's public API (Engine/internal/reliances.h): no domain
// has a boxing pass, and the library proper gives no domain a slot. A test whose premise is
// a reliance checks its fallback's behaviour there instead.
#ifdef QVK_PUBLIC_API_ONLY
constexpr bool kPublicApiOnly = true;
#else
constexpr bool kPublicApiOnly = false;
#endif

MonoDomain *Domain();
// GC-unsafe regions the library has entered for real; -1 unless it is a test build.
int32_t RegionsEntered();
// How often the library took the fallback of the reliance numbered `reliance`
// (Engine/internal/reliances.h); -1 unless it is a test build.
int32_t FallbacksTaken(int32_t reliance);
// 1 when the library leaves the reliance untried, 0 when it tries it; -1 unless it is a
// test build.
int32_t LeavesUntried(int32_t reliance);
MonoClass *Class(const char *nameSpace, const char *name);  // in the test or host assembly
MonoMethod *Method(const char *fullName);                   // "Ns.Class:Method(args)"
MonoClass *LslStringClass();                                // QVKHost.LSL_String

// Runs a static method; fails the test on an exception.
MonoObject *Invoke(const char *fullName, void **args);

// Runs a C# scenario (a static method that returns "" or the first problem it found) in
// a GC-unsafe scope; its text, or a note that it did not finish.
std::string Scenario(const char *fullName, void **args);

// "Public" or "Raw": the name of each instance of a test parameterised over the bindings.
std::string BindingName(const testing::TestParamInfo<Mode> &info);

// ---- Tables of scenario tests ----
//
// One case runs one scenario with int arguments. A case whose arguments hold kBinding runs
// once through each binding, named as a test parameterised over the bindings is,
// "Bindings/<suite>.<name>/Public" and ".../Raw"; any other is "<suite>.<name>". Every case
// starts and ends with the host's LSL string type bound, whatever its scenario binds.
constexpr int kBinding = -1000;  // among a case's arguments: the binding of the run

struct ScenarioCase {
    const char *suite;
    const char *name;      // "DISABLED_..." runs only when asked for, as gc.cmake does
    const char *scenario;  // "QVKTest.Domains:Cycles(int,int)"
    std::vector<int> args;
    const char *gcParams = nullptr;  // what MONO_GC_PARAMS must hold for the case, if anything
};

// Registers the cases of one test file (`file`, for the reports); true, so that a file
// can do it in the initialiser of a constant.
bool RegisterScenarios(const char *file, const std::vector<ScenarioCase> &cases);

// Binds `klass` as the LSL string type through `mode`; returns the result.
int Initialize(Mode mode, MonoClass *klass);

MonoString *NewString(const std::u16string &s);
std::u16string Text(MonoString *s);
std::string Utf8(const std::u16string &s);

// List elements for the splitter: a boxed LSL string of `text`, or one of the kinds of
// element the library must ignore.
enum class Kind { Lsl, LslNullString, BoxedInt, BareString, Null };
struct ListItem {
    Kind kind;
    std::u16string text;
};
MonoArray *NewList(const std::vector<ListItem> &items, MonoClass *lslClass = LslStringClass());
MonoArray *NewObjectArray(uintptr_t n);
model::Item ModelItem(const ListItem &item);
std::vector<model::Item> ModelList(const std::vector<ListItem> &items);

// Calls ParseString2List through the managed binding: the exception, or the result array.
MonoObject *SplitOutcome(Mode mode, MonoString *subject, MonoArray *separators, MonoArray *spacers, int keepNulls);
bool IsException(MonoObject *obj);
std::string Describe(MonoObject *obj);  // "Type: message", as the host describes exceptions

// Reads a result back as model elements. A spacer element must be the very object in
// `spacers`; an element that is neither that nor a boxed LSL string holding a string is
// reported with spacer == -2.
std::vector<model::Element> ReadResult(MonoArray *result, MonoArray *spacers);
std::string Show(const std::vector<model::Element> &list);

// Runs a program of the build with arguments; returns its exit status, captures output.
struct ProcessResult {
    int status;  // exit code, or 128 + signal
    std::string out, err;
};
ProcessResult RunProcess(const std::vector<std::string> &argv);

}  // namespace harness

#endif  // QVK_TEST_HARNESS_H
