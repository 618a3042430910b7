/*
 * Tests the daemon's task-ending rules: how a final report is framed, how log lines are cut, what
 * the coordinator is told about an error that ended a run, and what a task lease holds and gives
 * back. final_report_frame and cut_log_line are checked against fixed byte sizes. failure_report
 * is checked both on bare errors and on errors wrapped in layers of context. The lease tests take
 * a lease against a fixture's temporary work directory and check, on each way out, that the guard,
 * the active-task registry and the workspace folder all end up empty.
 */
#include "daemon/task_runner.hpp"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/text.hpp"
#include "daemon/active_tasks.hpp"
#include "daemon/task_failure.hpp"
#include "daemon/task_lease.hpp"
#include "executor/executor.hpp"
#include "protocol/envelope.hpp"

namespace velloquin::daemon {
namespace {

// Builds a retryable EXECUTION_FAILED payload for attempt 3 from worker-1, so the fallback frame's
// code, retryable flag and attempt can be compared with what went in.
protocol::TaskFailedPayload failure(std::string job_id, std::string task_id, std::string message) {
  return {std::move(job_id),  std::move(task_id), "worker-1", 3,
          "EXECUTION_FAILED", std::move(message), true};
}

TEST(FinalReportFrame, AReportThatFitsIsSentAsItIs) {
  const std::string frame = final_report_frame(
      "worker-1", "task.failed", protocol::to_json(failure("j", "t", "boom")), "j", "t", 3);
  // The frame must decode back into an envelope that keeps the type and the payload it was given.
  auto envelope = protocol::decode_envelope(frame);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->type, "task.failed");
  EXPECT_EQ(envelope->payload["message"], "boom");
}

// However large the ids or the text, the coordinator still hears that the run ended: a frame
// over the cap becomes a minimal task.failed of the same run that fits.
TEST(FinalReportFrame, AnUnencodableReportBecomesAMinimalFailure) {
  // ids_whole says whether the ids are short enough to come back unchanged in the fallback, or are
  // expected cut.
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
  // The report is sent as task.completed, yet the fallback must say task.failed and name the
  // original type in its message.
  for (const auto& c : cases) {
    const std::string frame = final_report_frame(
        "worker-1", "task.completed", protocol::to_json(failure(c.job_id, c.task_id, c.message)),
        c.job_id, c.task_id, 3);
    ASSERT_FALSE(frame.empty()) << c.name;
    // Both cases are over the cap, since the 300,000-byte message alone makes the first too large,
    // so the fallback itself must fit.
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
      // The 140,000-byte task id comes back as its first 65,536 bytes followed by the truncation
      // marker.
      const std::string echoed = p["taskId"].get<std::string>();
      EXPECT_EQ(echoed, c.task_id.substr(0, 65'536) + "...[truncated]") << c.name;
    }
  }
}

// The bound is 4096 bytes; anything longer is cut and gets the marker, and the result is always
// valid UTF-8.
TEST(CutLogLine, BoundsLengthAndRepairsEncoding) {
  // The euro sign is three bytes, so 4095 a's plus one euro sign is 4098 bytes. A cut at 4096
  // would land inside the character, so the cut falls back to 4095.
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

namespace velloquin::daemon {
namespace {

// The one decision of what the coordinator hears of an error that ended a run: the code alone
// decides the verdict, the message goes out as it is (an executor's with its code in front).
TEST(FailureReport, DecidesFromTheCodeAlone) {
  // A nullopt code means failure_report gives no report at all, as for a duplicate run, which the
  // coordinator never hears about.
  struct Case {
    const char* name;
    base::Error error;
    std::optional<std::string_view> code;  // nullopt: never answered
    std::string message;
    bool retryable;
  };
  // The "workspace" case puts TIMEOUT in its text and still gets EXECUTION_FAILED, which shows the
  // message never picks the code. Executor errors arrive with their code already in front, as
  // "TIMEOUT: late". A generic error gets the EXECUTION_FAILED prefix and is treated as retryable.
  const Case cases[] = {
      {"duplicate", task_error(TaskFailure::kDuplicate, "running"), std::nullopt, "", false},
      {"signature", task_error(TaskFailure::kInvalidSignature, "bad"), "INVALID_SIGNATURE", "bad",
       false},
      {"full", task_error(TaskFailure::kNoEligibleWorker, "full"), "NO_ELIGIBLE_WORKER", "full",
       true},
      {"corrupt", task_error(TaskFailure::kArtifactCorrupt, "digest"), "ARTIFACT_CORRUPT", "digest",
       true},
      {"cancelled transfer", executor::cancellation_error("wasm"), "CANCELLED",
       "CANCELLED: WASM task was cancelled by coordinator", false},
      {"workspace", task_error(TaskFailure::kExecutionFailed, "TIMEOUT in the name"),
       "EXECUTION_FAILED", "TIMEOUT in the name", true},
      {"executor timeout", executor::run_error(executor::RunEnding::kTimedOut, "late"), "TIMEOUT",
       "TIMEOUT: late", false},
      {"executor trap", executor::trap_error(wasm::TrapKind::kEpochDeadline, "deadline"), "TIMEOUT",
       "TIMEOUT: deadline", false},
      {"other error", base::Error("disk full", std::make_error_code(std::errc::no_space_on_device)),
       "EXECUTION_FAILED", "EXECUTION_FAILED: disk full", true},
  };
  for (const Case& c : cases) {
    const auto report = failure_report(c.error);
    // Whether a report exists must match the table before its fields are compared.
    ASSERT_EQ(report.has_value(), c.code.has_value()) << c.name;
    if (!report) continue;
    EXPECT_EQ(report->code, *c.code) << c.name;
    EXPECT_EQ(report->message, c.message) << c.name;
    EXPECT_EQ(report->retryable, c.retryable) << c.name;
  }
}

// Each layer that says what it was doing adds to the message and never changes the verdict.
TEST(FailureReport, AWrappedErrorKeepsItsVerdict) {
  const base::Error roots[] = {
      task_error(TaskFailure::kDuplicate, "running"),
      task_error(TaskFailure::kArtifactCorrupt, "digest"),
      task_error(TaskFailure::kNoEligibleWorker, "full"),
      executor::run_error(executor::RunEnding::kTimedOut, "late"),
      executor::trap_error(wasm::TrapKind::kEpochDeadline, "deadline"),
      executor::cancellation_error("container"),
      base::Error("disk full", std::make_error_code(std::errc::no_space_on_device)),
  };
  // Each root is checked wrapped once and then twice, against the report for the bare root. A
  // duplicate root has no report, so its wrapped forms must have none either.
  for (const base::Error& root : roots) {
    const auto bare = failure_report(root);
    const base::Error once = root.wrap("fetching inputs");
    const base::Error twice = once.wrap("task t1");
    for (const base::Error* wrapped : {&once, &twice}) {
      const auto report = failure_report(*wrapped);
      ASSERT_EQ(report.has_value(), bare.has_value()) << wrapped->chain();
      if (!report) continue;
      EXPECT_EQ(report->code, bare->code) << wrapped->chain();
      EXPECT_EQ(report->retryable, bare->retryable) << wrapped->chain();
      // Wrapping may add context, but the root's own text and the first layer's text must both
      // survive in the message.
      EXPECT_THAT(report->message, testing::HasSubstr(root.message()));
      EXPECT_THAT(report->message, testing::HasSubstr("fetching inputs"));
    }
  }
}

// Gives each lease test a work directory, a cache inside it, an empty executor set, a fresh
// resource guard and an empty active-task registry. The destructor removes the whole directory.
struct LeaseFixture {
  LeaseFixture() {
    auto cfg = std::make_shared<DaemonConfig>();
    cfg->work_dir = root;
    cfg->cache_dir = root / "cache";
    deps.config = cfg;
    deps.executors = std::make_shared<executor::ExecutorSet>();  // no pool: deleted in place
    deps.guard =
        std::make_shared<scheduler::ResourceGuard>(2, 1u << 30, std::nullopt, std::nullopt);
    deps.active_tasks = std::make_shared<ActiveTaskMap>();
  }
  ~LeaseFixture() { std::filesystem::remove_all(root); }
  protocol::TaskManifest manifest() const {
    protocol::TaskManifest m;
    m.job_id = "job-1";
    m.task_id = "task-1";
    m.attempt = 2;
    m.output_filename = "out.txt";
    m.resources.cpu = 1;
    m.resources.memory_bytes = 1024;
    return m;
  }
  // Naming the directory after the process id keeps test processes that run at the same time out
  // of each other's folders.
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("vq-lease-" + std::to_string(::getpid()));
  TaskDeps deps;
};

// Whichever way the runner leaves (its end, or dropped while the daemon stops), the capacity,
// the registry entry and the workspace are all given back; a second run of the same task and
// attempt is refused as a duplicate meanwhile.
TEST(TaskLease, ReleasesEverythingOnEveryPath) {
  // ended=true runs the lease's end() to completion; ended=false only drops the lease when the
  // block closes. Both paths must leave the same state behind.
  for (const bool ended : {true, false}) {
    LeaseFixture f;
    const protocol::TaskManifest m = f.manifest();
    std::filesystem::path task_dir;
    {
      auto lease = TaskLease::take(f.deps, m);
      ASSERT_TRUE(lease) << lease.error().message();
      // The guard is keyed by task id and attempt, so the key here is {"task-1", 2}.
      EXPECT_TRUE(f.deps.guard->holds({"task-1", 2}));
      auto again = TaskLease::take(f.deps, m);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().code(), std::error_code(static_cast<int>(TaskFailure::kDuplicate),
                                                      task_failure_category()));
      auto ws = (*lease)->make_workspace(m);
      ASSERT_TRUE(ws) << ws.error().message();
      task_dir = ws->task_dir;
      EXPECT_TRUE(std::filesystem::is_directory(ws->input_dir));
      EXPECT_TRUE(std::filesystem::is_directory(ws->output_path.parent_path()));
      // One entry is cancelled, which shows the lease registered itself. The lease's cancel() then
      // reports that signal as set.
      EXPECT_EQ(f.deps.active_tasks->cancel_all(), 1u);
      EXPECT_TRUE((*lease)->cancel().get());
      if (ended) {
        boost::asio::io_context io;
        // end() is a coroutine, so it needs an io_context run to completion before the guard can
        // be checked.
        boost::asio::co_spawn(io, (*lease)->end(), boost::asio::detached);
        io.run();
        EXPECT_FALSE(f.deps.guard->holds({"task-1", 2}));
      }
    }
    // cancel_all returning 0 shows the registry entry is gone, and task_dir no longer existing
    // shows the workspace was removed.
    EXPECT_FALSE(f.deps.guard->holds({"task-1", 2})) << ended;
    EXPECT_EQ(f.deps.active_tasks->cancel_all(), 0u) << ended;
    EXPECT_FALSE(std::filesystem::exists(task_dir)) << ended;
  }
}

TEST(TaskLease, AFolderThatIsAlreadyThereIsNotShared) {
  LeaseFixture f;
  const protocol::TaskManifest m = f.manifest();
  // This is where the lease's workspace would go for task-1 attempt 2: tasks/<task
  // id>-attempt-<attempt> under the work directory.
  const auto taken = f.root / "tasks" / "task-1-attempt-2";
  std::filesystem::create_directories(taken);
  std::ofstream(taken / "theirs") << "x";
  {
    auto lease = TaskLease::take(f.deps, m);
    ASSERT_TRUE(lease);
    auto ws = (*lease)->make_workspace(m);
    ASSERT_FALSE(ws);
    // A folder already in the way is an ordinary execution failure, not a duplicate.
    EXPECT_EQ(failure_report(ws.error())->code, "EXECUTION_FAILED");
  }
  EXPECT_TRUE(std::filesystem::exists(taken / "theirs"));  // not removed with the lease
}

}  // namespace
}  // namespace velloquin::daemon
