// Captured runs on Windows, with the helper program standing in for the probes' tools.
#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/process.hpp"

namespace velloquin::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The helper lives next to the test executable, found from this module's own path.
std::string helper() {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (fs::path(self).parent_path() / "velloquin_child_helper.exe").string();
}

TEST(RunCapturedWin32, CollectsBothStreamsTheExitCodeAndOnlyTheGivenEnvironment) {
  RunOptions options;
  options.env = std::vector<std::string>{"ONLY=given"};
  // Only ONLY is in the child's environment, so USERNAME, normally set on Windows, reads as unset.
  auto run = run_captured(helper(), {"env", "ONLY", "env", "USERNAME", "err", "oops", "exit", "3"},
                          options);
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->exit_code, 3);
  // The helper writes in text mode, as Windows tools do.
  EXPECT_EQ(run->stdout_text, "given\r\n<unset>\r\n");
  EXPECT_EQ(run->stderr_text, "oops\r\n");
  EXPECT_FALSE(run->timed_out);
}

TEST(RunCapturedWin32, OutputBeyondTheCapIsDropped) {
  RunOptions options;
  options.max_output_bytes = 4;
  // With a cap of 4, collect keeps "abcd" and then has no room, so the rest is read and dropped
  // while the child runs to its normal exit.
  auto run = run_captured(helper(), {"args", "abcdef", "ghi"}, options);
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->stdout_text, "abcd");
  EXPECT_EQ(run->exit_code, 0);
}

TEST(RunCapturedWin32, MissingProgramIsAStartError) {
  auto run = run_captured("velloquin-no-such-program", {});
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().chain(), HasSubstr("failed to start velloquin-no-such-program"));
}

TEST(RunCapturedWin32, KillsTheWholeTreeAtTheLimit) {
  const fs::path pid_file = fs::temp_directory_path() / "vq-captured-grandchild.pid";
  // Removed first so a pid left by an earlier run cannot pass for this run's grandchild.
  fs::remove(pid_file);
  RunOptions options;
  options.time_limit = std::chrono::seconds(5);  // room for wine to start both
  // The grandchild inherits nothing, so it is the job, not a pipe, that must end it.
  auto run = run_captured(helper(), {"spawn", pid_file.string(), "spin"}, options);
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_TRUE(run->timed_out);
  // timed_out stops run_captured from taking the reaped status, so exit_code keeps its -1.
  EXPECT_EQ(run->exit_code, -1);
  DWORD pid = 0;
  if (FILE* f = _wfopen(pid_file.wstring().c_str(), L"r")) {
    EXPECT_EQ(std::fscanf(f, "%lu", &pid), 1);
    std::fclose(f);
  }
  // pid stays 0 when the file was never written or could not be parsed.
  ASSERT_NE(pid, 0u) << "the grandchild did not start within the limit";
  // If OpenProcess fails the grandchild is already gone; otherwise it must end within 60 s.
  if (HANDLE grand = ::OpenProcess(SYNCHRONIZE, FALSE, pid)) {
    EXPECT_EQ(::WaitForSingleObject(grand, 60'000), WAIT_OBJECT_0) << "the grandchild lives on";
    ::CloseHandle(grand);
  }
  fs::remove(pid_file);
}

TEST(EnvironmentWithout, DropsNamesWhateverTheirCase) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VqMixedCase", L"1"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VQ_KEPT", L"2"));
  // The name asked for differs in case from the one set, so dropping it depends on same_name's
  // case-blind compare.
  const auto env = environment_without({"VQMIXEDCASE"});
  bool kept = false;
  for (const std::string& entry : env) {
    // Drive-folder entries such as "=C:=C:\..." must never appear in the result.
    EXPECT_FALSE(entry.starts_with('=')) << entry;
    EXPECT_THAT(entry, ::testing::Not(HasSubstr("VqMixedCase"))) << entry;
    kept = kept || entry == "VQ_KEPT=2";
  }
  EXPECT_TRUE(kept);
  ::SetEnvironmentVariableW(L"VqMixedCase", nullptr);
  ::SetEnvironmentVariableW(L"VQ_KEPT", nullptr);
}

}  // namespace
}  // namespace velloquin::platform
