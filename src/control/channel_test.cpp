// The control channel end to end over the system's real transport (a Unix socket, or a named
// pipe under wine): a server on a private event loop and the owner's commands against it.
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "control/client.hpp"
#include "control/pause.hpp"
#include "control/server.hpp"
#include "control/task_board.hpp"
#include "control/transport.hpp"

namespace velloquin::control {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    // A per-run directory under the temp path keeps runs from sharing a socket or pause file.
    state_ =
        fs::temp_directory_path() /
        ("vq-ch-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() %
                                   1'000'000'000));
    fs::create_directories(state_);
    // These values are what the status checks below read back: 50 % of 2 cores, no memory cap, a
    // 64 MiB cache, gpu off, and a start 125 s ago, which span_text shows as "2 min 5 s".
    Limits limits{50.0,
                  std::nullopt,
                  64 << 20,
                  false,
                  2,
                  "node-7",
                  "https://coordinator.example",
                  "room-1",
                  std::chrono::system_clock::now() - std::chrono::seconds(125),
                  state_};
    // Set before the server starts so its status reply carries this mode and these layers.
    set_isolation_status(
        {"best-effort", {{"landlock-files", "active"}, {"process-limit", "missing"}}});
    // Without a server the tests cannot run, so a failed start stops the test here with the error
    // chain.
    auto started = ControlServer::start(io_, state_, std::move(limits));
    ASSERT_TRUE(started) << started.error().chain();
    server_ = std::move(started).value();
    // The loop runs on its own thread because exchange below blocks; the work guard keeps run from
    // returning while the loop has nothing to do.
    thread_ = std::thread([this] { io_.run(); });
  }
  // The server is dropped first while the loop still runs; then the guard is released and the loop
  // stopped so run returns and the thread joins. The error_code keeps a failed cleanup from
  // throwing.
  void TearDown() override {
    server_.reset();
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    std::error_code ec;
    fs::remove_all(state_, ec);
  }
  // Uses the same exchange as the command, capped at 1 MiB. Parsing without exceptions turns an
  // unreadable reply into a discarded value, which fails the object check instead of throwing.
  json ask(const std::string& request) {
    const detail::Exchanged got = detail::exchange(state_, request, 1 << 20);
    EXPECT_TRUE(got.reached) << got.where << ": " << got.error;
    const json reply = json::parse(got.reply, nullptr, false);
    EXPECT_TRUE(reply.is_object()) << "'" << got.reply << "'";
    return reply;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
  fs::path state_;
  std::shared_ptr<ControlServer> server_;
};

TEST_F(Channel, StatusPauseAndResumeGoBothWays) {
  json status = ask("status\n");
  EXPECT_EQ(status.value("ok", false), true);
  EXPECT_EQ(status["limits"]["cpuLimitPercent"], 50.0);
  EXPECT_EQ(status["isolation"],
            json::parse(R"({"mode":"best-effort","layers":{"landlock-files":"active",
                            "process-limit":"missing"}})"));
  EXPECT_EQ(status["pause"]["paused"], false);

  EXPECT_EQ(ask("pause\n").value("pause", ""), "paused by the owner");
  // The ownerSince in the reply must match what load_owner_pause reads from the kept file, so the
  // file is the pause's record of when it began.
  const json paused = ask("status\r\n");  // a CRLF line is the same request
  EXPECT_EQ(paused["pause"]["paused"], true);
  EXPECT_EQ(paused["admission"], "held (paused by the owner)");
  // Kept for the next start, with when it began.
  ASSERT_TRUE(fs::exists(state_ / kPauseFile));
  EXPECT_EQ(load_owner_pause(state_), paused["pause"]["ownerSince"].get<std::string>());

  // The owner's command, as main() runs it, in words.
  const std::string dir = state_.string();
  // argc 4 matches these four words; argv[1] is the command, as main passes it on.
  const char* argv[] = {"velloquin-daemon", "status", "--state-dir", dir.c_str()};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run_control_command(4, argv), 0);
  const std::string shown = ::testing::internal::GetCapturedStdout();
  // Several lines are prefixes: "up 2 min" since the 5 s follow, "since 20" as the moment's full
  // text varies; "1 of 2 cores" is 50 × 2 / 100.
  for (const char* line :
       {"worker:     node-7 (velloquin-daemon 0.1.0, up 2 min",
        "room:       room-1 at "
        "https://coordinator.example\n",
        "admission:  held (paused by the owner)\n",
        "limits:     cpu 50 % (1 of 2 cores), memory no cap, cache 64 MiB, gpu off\n",
        "pause:      yes (paused by the owner) since 20"}) {
    EXPECT_THAT(shown, HasSubstr(line));
  }

  // After resume the reply's pause field is empty; the default "?" tells an absent field apart
  // from an empty one.
  EXPECT_EQ(ask("resume\n").value("pause", "?"), "");
  EXPECT_FALSE(fs::exists(state_ / kPauseFile));
  const char* json_argv[] = {"velloquin-daemon", "status", "--state-dir", dir.c_str(), "--json"};
  ::testing::internal::CaptureStdout();
  const int code = run_control_command(5, json_argv);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_THAT(printed, HasSubstr("\"admission\": \"open\""));
  EXPECT_THAT(printed, HasSubstr("\"workerId\": \"node-7\""));
  EXPECT_THAT(printed, HasSubstr("\"cpuCores\": 2"));

  // Read by a person: the mode and what is missing of it.
  const char* plain[] = {"velloquin-daemon", "status", "--state-dir", dir.c_str()};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run_control_command(4, plain), 0);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("isolation:  best-effort (missing: process-limit)\n"));
}

// The task board is process-wide, so the owner hold this test takes is put back with an empty
// reason before the test goes on or ends.
TEST(OwnerPause, KeptPauseIsTakenUpAtStart) {
  const fs::path dir = fs::temp_directory_path() / "vq-owner-pause";
  fs::remove_all(dir);
  fs::create_directories(dir);
  EXPECT_FALSE(restore_owner_pause(dir));
  EXPECT_TRUE(task_board().hold_reason().empty());

  ASSERT_TRUE(save_owner_pause(dir, "2026-12-15 01:55:19 UTC"));
  EXPECT_EQ(restore_owner_pause(dir), "2026-12-15 01:55:19 UTC");
  EXPECT_EQ(task_board().hold_reason(), "paused by the owner");
  task_board().hold(TaskBoard::Hold::kOwner, "");

  // What a stranger could write is never shown; the pause still holds.
  std::ofstream(dir / kPauseFile) << "\x1b[2Jrm -rf";
  EXPECT_EQ(restore_owner_pause(dir), "");
  EXPECT_EQ(task_board().hold_reason(), "paused by the owner");
  task_board().hold(TaskBoard::Hold::kOwner, "");
  fs::remove_all(dir);
}

TEST_F(Channel, BadRequestsGetAnErrorAndTheServerGoesOn) {
  struct Case {
    const char* name;
    std::string request;
    const char* error;
  };
  // The 300 bytes carry no newline, so the server reaches its length limit before a line ends.
  const Case cases[] = {
      {"unknown command", "reboot\n", "unknown command 'reboot'"},
      {"empty line", "\n", "unknown command ''"},
      {"endless line", std::string(300, 'a'), "request too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = ask(c.request);
    EXPECT_EQ(reply.value("ok", true), false);
    EXPECT_THAT(reply.value("error", ""), HasSubstr(c.error));
  }
  // A status after the bad requests shows the server still answers.
  EXPECT_EQ(ask("status\n").value("ok", false), true);
}

TEST_F(Channel, ASecondDaemonOnTheSameStateIsRefusedAndAnAbsentOneIsSaidToBe) {
  boost::asio::io_context other;
  // The state directory already has a live daemon, so a second start on it must fail rather than
  // take the channel over.
  auto second = ControlServer::start(other, state_, Limits{});
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().chain(), HasSubstr("another daemon answers"));

  const fs::path empty = state_ / "elsewhere";
  fs::create_directories(empty);
  // A directory with no daemon has nothing listening, which exchange reports as not_listening
  // rather than as some other failure.
  const detail::Exchanged got = detail::exchange(empty, "status\n", 1024);
  EXPECT_FALSE(got.reached);
  EXPECT_TRUE(got.not_listening) << got.error;
  const std::string dir = empty.string();
  const char* argv[] = {"velloquin-daemon", "status", "--state-dir", dir.c_str()};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_control_command(4, argv), 1);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(said, HasSubstr("is it running with this --state-dir?"));
  // The message names the state directory as an absolute path, here the already absolute temp
  // path, followed by where the connection was tried.
  EXPECT_THAT(said, HasSubstr("of the state directory " + dir + " at "));
}

}  // namespace
}  // namespace velloquin::control
