// Misuse through both managed bindings, beside the null-argument and before-initialisation
// cases of test_split.cpp and test_init.cpp: each call returns, the process goes on, and
// nothing the caller holds is left half-changed.
#include <gtest/gtest.h>
#include <mono/metadata/object.h>

#include "harness.h"
#include "qvkhost.h"

namespace
{

class Misuse : public testing::TestWithParam<harness::Mode>
{
  protected:
    void SetUp() override { ASSERT_EQ(harness::Initialize(harness::kRaw, harness::LslStringClass()), 0); }
    void TearDown() override { harness::Initialize(harness::kRaw, harness::LslStringClass()); }

    std::string Run(const char *method)
    {
        harness::GcUnsafe unsafe;
        int mode = GetParam();
        void *args[] = {&mode};
        MonoObject *r = harness::Invoke(method, args);
        return r == nullptr ? "no answer" : qvkhost::ToUtf8((MonoString *)r);
    }
};

// A refused call must not leave an array from an earlier call in the caller's variable,
// where code that ignores the exception would take it for this call's result.
TEST_P(Misuse, NullArgumentLeavesTheResultVariableNull)
{
    EXPECT_EQ(Run("QVKTest.Misuse:FailureClearsTheResultVariable(int)"), "");
}

TEST_P(Misuse, ConstructorFailureLeavesTheResultVariableNull)
{
    ASSERT_EQ(harness::Initialize(harness::kRaw, harness::Class("QVKTest", "ThrowingCtor")), 0);
    EXPECT_EQ(Run("QVKTest.Misuse:ConstructorFailureClearsTheResultVariable(int)"), "");
}

TEST_P(Misuse, ArraysOfOtherElementTypesPassedAsListsAreIgnored)
{
    EXPECT_EQ(Run("QVKTest.Misuse:ForeignArrayTypesAreIgnored(int)"), "");
}

INSTANTIATE_TEST_SUITE_P(Bindings, Misuse, testing::Values(harness::kPublic, harness::kRaw),
                         [](const testing::TestParamInfo<harness::Mode> &info) {
                             return info.param == harness::kPublic ? "Public" : "Raw";
                         });

}  // namespace
