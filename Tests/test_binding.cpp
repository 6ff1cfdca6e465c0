// The drop-in binding's wrappers (QVK.QVKHelpers in Host/managed/QVKNative.cs), called
// from managed code as an engine calls them; the checks are in fixtures/DropIn.cs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "qvkbind.h"
#include "qvkhost.h"

namespace
{

std::string Check(const char *name)
{
    harness::GcUnsafe unsafe;
    MonoObject *problems = harness::Invoke((std::string("QVKTest.DropIn:") + name + "()").c_str(), nullptr);
    return problems == nullptr ? "no result" : qvkhost::ToUtf8((MonoString *)problems);
}

TEST(DropIn, SplitReturnsTheListAndThrowsWhatComesBack)
{
    EXPECT_EQ(Check("SplitReturnsTheListAndThrowsWhatComesBack"), "");
}

TEST(DropIn, InitializeRefusesWhatTheLibraryWouldAbortOn)
{
    EXPECT_EQ(Check("InitializeRefusesWhatTheLibraryWouldAbortOn"), "");
}

TEST(DropIn, MaskConversionsFollowTheByteBitLayout)
{
    EXPECT_EQ(Check("MaskConversionsFollowTheByteBitLayout"), "");
}

TEST(DropIn, AffinityRoundTripsThroughTheKernel)
{
    EXPECT_EQ(Check("AffinityRoundTripsThroughTheKernel"), "");
}

// The binding step reports what an engine needs to fix: a library that does not load, or
// each entry point a library lacks, and says nothing when all five are bound.
TEST(BindStep, ReportsWhatCouldNotBeBound)
{
    struct {
        const char *library;
        int result;
        std::vector<std::string> messageHas;
    } cases[] = {
        {QVK_LIBRARY_FILE, 0, {}},
        {"/nonexistent/libqvkhelpers.so.1", -1, {"cannot load the library", "/nonexistent/libqvkhelpers.so.1"}},
        {"libm.so.6",
         5,
         {"libm.so.6 lacks the entry points: QVKHelperInitialize, ParseString2List, GetTid, GetAffinity, SetAffinity"}},
    };
    for (const auto &c : cases) {
        char message[512] = "not cleared";
        EXPECT_EQ(QVKBindLibrary(c.library, "QVKTest.BindStepProbe", QVK_BIND_PUBLIC, message, sizeof message),
                  c.result)
            << c.library << ": " << message;
        if (c.messageHas.empty()) {
            EXPECT_STREQ(message, "") << c.library;
        }
        for (const std::string &part : c.messageHas) {
            EXPECT_NE(std::string(message).find(part), std::string::npos) << c.library << ": " << message;
        }
    }
    // A message buffer too small for the whole text is cut, not overrun.
    char tiny[8];
    EXPECT_EQ(QVKBindLibrary("libm.so.6", "QVKTest.BindStepProbe", QVK_BIND_RAW, tiny, sizeof tiny), 5);
    EXPECT_EQ(std::string(tiny), "libm.so");
}

}  // namespace
