/*
 * Lowers the soft descriptor limit to 64, calls raiseOpenFileLimit and checks that both limits
 * match the original hard limit; the fixture restores the original limits after each test.
 */
#include "platform/posix_io.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace platform {
namespace {

// Restores the process's open-file limits that a test changed.
class OpenFileLimitTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original_), 0); }
  void TearDown() override { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &original_), 0); }

  rlimit original_{};
};

TEST_F(OpenFileLimitTest, SoftLimitIsRaisedToTheHardLimit) {
  rlimit lowered = original_;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // With a hard limit of 64 the call would change nothing, and the test could not tell that it
  // worked.
  ASSERT_NE(lowered.rlim_max, lowered.rlim_cur) << "the hard limit is too low to tell";

  EXPECT_TRUE(raiseOpenFileLimit());
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, original_.rlim_max);
  EXPECT_EQ(raised.rlim_max, original_.rlim_max);
}

}  // namespace
}  // namespace platform
