// The control channel end to end over the system's real transport (a Unix socket, or a named
// pipe under wine): a server on a private event loop and the owner's commands against it.
#include <chrono>
#include <iostream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "control/client.hpp"
#include "control/server.hpp"
#include "control/transport.hpp"

namespace velloquin::control {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ =
        fs::temp_directory_path() /
        ("vq-ch-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() %
                                   1'000'000'000));
    fs::create_directories(state_);
    Limits limits;
    limits.cpu_limit_percent = 50.0;
    limits.cache_max_bytes = 64 << 20;
    set_isolation_status(
        {"best-effort", {{"landlock-files", "active"}, {"process-limit", "missing"}}});
    auto started = ControlServer::start(io_, state_, limits);
    ASSERT_TRUE(started) << started.error().chain();
    server_ = std::move(started).value();
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    server_.reset();
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    std::error_code ec;
    fs::remove_all(state_, ec);
  }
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
  EXPECT_EQ(ask("status\r\n")["pause"]["paused"], true);  // a CRLF line is the same request
  EXPECT_EQ(ask("resume\n").value("pause", "?"), "");

  // The owner's command, as main() runs it.
  const std::string dir = state_.string();
  const char* argv[] = {"velloquin-daemon", "status", "--state-dir", dir.c_str(), "--json"};
  ::testing::internal::CaptureStdout();
  const int code = run_control_command(5, argv);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_THAT(printed, HasSubstr("\"admission\": \"open\""));

  // Read by a person: the mode and what is missing of it.
  const char* plain[] = {"velloquin-daemon", "status", "--state-dir", dir.c_str()};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run_control_command(4, plain), 0);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("isolation:  best-effort (missing: process-limit)\n"));
}

TEST_F(Channel, BadRequestsGetAnErrorAndTheServerGoesOn) {
  struct Case {
    const char* name;
    std::string request;
    const char* error;
  };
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
  EXPECT_EQ(ask("status\n").value("ok", false), true);
}

TEST_F(Channel, ASecondDaemonOnTheSameStateIsRefusedAndAnAbsentOneIsSaidToBe) {
  boost::asio::io_context other;
  auto second = ControlServer::start(other, state_, Limits{});
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().chain(), HasSubstr("another daemon answers"));

  const fs::path empty = state_ / "elsewhere";
  fs::create_directories(empty);
  const detail::Exchanged got = detail::exchange(empty, "status\n", 1024);
  EXPECT_FALSE(got.reached);
  EXPECT_TRUE(got.not_listening) << got.error;
  const std::string dir = empty.string();
  const char* argv[] = {"velloquin-daemon", "status", "--state-dir", dir.c_str()};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_control_command(4, argv), 1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("is it running with this --state-dir?"));
}

}  // namespace
}  // namespace velloquin::control
