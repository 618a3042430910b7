#include "daemon/task_runner.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "protocol/envelope.hpp"

namespace velloquin::daemon {
namespace {

protocol::TaskFailedPayload failure(std::string job_id, std::string task_id, std::string message) {
  return {std::move(job_id),  std::move(task_id), "worker-1", 3,
          "EXECUTION_FAILED", std::move(message), true};
}

TEST(FinalReportFrame, AReportThatFitsIsSentAsItIs) {
  const std::string frame = final_report_frame(
      "worker-1", "task.failed", protocol::to_json(failure("j", "t", "boom")), "j", "t", 3);
  auto envelope = protocol::decode_envelope(frame);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->type, "task.failed");
  EXPECT_EQ(envelope->payload["message"], "boom");
}

// However large the ids or the text, the coordinator still hears that the run ended: a frame
// over the cap becomes a minimal task.failed of the same run that fits.
TEST(FinalReportFrame, AnUnencodableReportBecomesAMinimalFailure) {
  struct Case {
    const char* name;
    std::string job_id;
    std::string task_id;
    std::string message;
    bool ids_whole;
  } cases[] = {
      {"HugeMessage", "job-1", "task-1", std::string(300'000, 'm'), true},
      {"HugeIdsAndMessage", std::string(100'000, 'j'), std::string(140'000, 't'),
       std::string(50'000, 'm'), false},
  };
  for (const auto& c : cases) {
    const std::string frame = final_report_frame(
        "worker-1", "task.completed", protocol::to_json(failure(c.job_id, c.task_id, c.message)),
        c.job_id, c.task_id, 3);
    ASSERT_FALSE(frame.empty()) << c.name;
    EXPECT_LE(frame.size(), protocol::kMaxControlFrameBytes) << c.name;
    auto envelope = protocol::decode_envelope(frame);
    ASSERT_TRUE(envelope) << c.name;
    const protocol::JsonValue& p = envelope->payload;
    EXPECT_EQ(envelope->type, "task.failed") << c.name;
    EXPECT_EQ(p["code"], "EXECUTION_FAILED") << c.name;
    EXPECT_EQ(p["retryable"], true) << c.name;
    EXPECT_EQ(p["attempt"], 3) << c.name;
    EXPECT_TRUE(p["message"].get<std::string>().starts_with(
        "the task's task.completed report could not be encoded: FRAME_TOO_LARGE"))
        << c.name;
    if (c.ids_whole) {
      EXPECT_EQ(p["taskId"], c.task_id) << c.name;
      EXPECT_EQ(p["jobId"], c.job_id) << c.name;
    } else {
      const std::string echoed = p["taskId"].get<std::string>();
      EXPECT_EQ(echoed, c.task_id.substr(0, 65'536) + "...[truncated]") << c.name;
    }
  }
}

TEST(CutLogLine, BoundsLengthAndRepairsEncoding) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  } cases[] = {
      {"ExactlyTheBoundIsUnchanged", std::string(4096, 'a'), std::string(4096, 'a')},
      {"LongerIsCut", std::string(5000, 'a'), std::string(4096, 'a') + "...[truncated]"},
      {"NeverSplitsACharacter", std::string(4095, 'a') + euro,
       std::string(4095, 'a') + "...[truncated]"},
      {"InvalidBytesAreReplaced", "ok\xFFok", "ok\xEF\xBF\xBDok"},
  };
  for (const auto& c : cases) {
    const std::string got = cut_log_line(c.line);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(base::is_valid_utf8(got)) << c.name;
  }
}

}  // namespace
}  // namespace velloquin::daemon
