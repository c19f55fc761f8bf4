// Test entry point: the library keeps process-wide state, so every test case
// starts from the initial values (a case may share a process with others,
// as it does under Wine).
#include <gtest/gtest.h>

#include "library_fixture.h"

namespace {
class ResetState : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override { hvx::test::reset_library(); }
    void OnTestEnd(const testing::TestInfo &) override { hvx::test::reset_library(); }
};
}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new ResetState);
    return RUN_ALL_TESTS();
}
