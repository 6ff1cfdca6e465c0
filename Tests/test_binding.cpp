// The drop-in binding's wrappers (QVK.QVKHelpers in Host/managed/QVKNative.cs), called
// from managed code as an engine calls them; the checks are in fixtures/DropIn.cs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
