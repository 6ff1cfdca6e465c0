// The drop-in binding's wrappers (QVK.QVKHelpers in Host/managed/QVKNative.cs), called
// from managed code as an engine calls them; the checks are in fixtures/DropIn.cs.
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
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

}  // namespace
