/*
 * Checks run_captured on POSIX with /bin/sh as the child: both streams and the exit code are
 * captured, a program that cannot start is an error carrying its name, the whole process group
 * dies at the time limit, and only the given environment reaches the child.
 */
#include "platform/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velloquin::platform {
namespace {

TEST(RunCaptured, CollectsBothStreamsAndTheExitCode) {
  // "read x" meets the empty stdin at once, so the shell goes on to exit 3 rather than waiting for
  // the limit.
  auto run = run_captured("/bin/sh", {"-c", "echo out; echo err >&2; read x; exit 3"});
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->stdout_text, "out\n");
  EXPECT_EQ(run->stderr_text, "err\n");
  EXPECT_FALSE(run->timed_out);
}

TEST(RunCaptured, MissingProgramIsAStartError) {
  auto run = run_captured("velloquin-no-such-program", {});
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().chain(), testing::HasSubstr("failed to start velloquin-no-such-program"));
}

TEST(RunCaptured, KillsTheWholeGroupAtTheLimit) {
  RunOptions options;
  options.time_limit = std::chrono::milliseconds(300);
  // The background sleep keeps stdout open; it must die with its parent's group.
  auto run = run_captured("/bin/sh", {"-c", "sleep 60 & sleep 60"}, options);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
}

TEST(RunCaptured, PassesOnlyTheGivenEnvironment) {
  RunOptions options;
  // PATH is given so the shell can find env and sort; HOME's absence shows the daemon's own
  // environment is not inherited.
  options.env = std::vector<std::string>{"ONLY=1", "PATH=/usr/bin:/bin"};
  auto run = run_captured("/bin/sh", {"-c", "env | sort"}, options);
  ASSERT_TRUE(run);
  EXPECT_THAT(run->stdout_text, testing::HasSubstr("ONLY=1\n"));
  EXPECT_THAT(run->stdout_text, testing::Not(testing::HasSubstr("HOME=")));
}

}  // namespace
}  // namespace velloquin::platform
