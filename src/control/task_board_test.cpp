/*
 * Exercises the board's admission, drain and holds, and the control answer's treatment of bad and
 * status requests. Each test builds its own TaskBoard with a counting stopper, not the
 * process-wide one, so stop counts start at zero and no state leaks between tests.
 */
#include "control/task_board.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "control/server.hpp"

namespace velloquin::control {
namespace {

TEST(TaskBoard, DrainWaitsForTheRunningTasksThenStopsOnce) {
  TaskBoard board;
  int stops = 0;
  board.set_stopper([&] { ++stops; });
  // admit returns nullopt when it admits, so ASSERT_FALSE here means the task was taken.
  ASSERT_FALSE(board.admit("a", "job", "python"));
  ASSERT_FALSE(board.admit("b", "job", "wasm"));

  EXPECT_EQ(board.drain(), TaskBoard::Drain::kDraining);
  EXPECT_TRUE(board.draining());
  const auto refused = board.admit("c", "job", "python");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("draining"), std::string::npos);
  board.ended("a");
  EXPECT_EQ(stops, 0);
  ASSERT_EQ(board.running().size(), 1u);
  EXPECT_EQ(board.running()[0].task_id, "b");
  board.ended("b");
  EXPECT_EQ(stops, 1);
  // The second end of "b" finds no entry and returns early, so the stopper does not run a second
  // time.
  board.ended("b");
  EXPECT_EQ(stops, 1);
}

TEST(TaskBoard, DrainStopsAtOnceWhenIdleOrAskedTwice) {
  struct Case {
    const char* name;
    int running;
    int drains;
    TaskBoard::Drain last;
    int stops;
  };
  // Each row gives running tasks, drain calls, the last answer and the stop count; "busy, twice"
  // gets kDraining first, then kStopping because draining_ is already set.
  const Case cases[] = {
      {"idle", 0, 1, TaskBoard::Drain::kStopping, 1},
      {"busy, once", 2, 1, TaskBoard::Drain::kDraining, 0},
      {"busy, twice", 2, 2, TaskBoard::Drain::kStopping, 1},
  };
  for (const Case& c : cases) {
    TaskBoard board;
    int stops = 0;
    board.set_stopper([&] { ++stops; });
    for (int i = 0; i < c.running; ++i) ASSERT_FALSE(board.admit(std::to_string(i), "j", "wasm"));
    TaskBoard::Drain last{};
    for (int i = 0; i < c.drains; ++i) last = board.drain();
    EXPECT_EQ(last, c.last) << c.name;
    EXPECT_EQ(stops, c.stops) << c.name;
  }
}

TEST(TaskBoard, HoldsBackWorkWhileAnyHoldStands) {
  using Hold = TaskBoard::Hold;
  struct Step {
    Hold who;
    const char* reason;
    const char* expected;  // the board's reason afterwards; "" admits
  };
  // The combined reason lists the owner's hold before the schedule's even though the schedule was
  // set first: hold_reason_locked joins them in a fixed order.
  const Step steps[] = {
      {Hold::kSchedule, "outside active hours 09:00-17:00", "outside active hours 09:00-17:00"},
      {Hold::kOwner, "paused by the owner",
       "paused by the owner; outside active hours 09:00-17:00"},
      {Hold::kSchedule, "", "paused by the owner"},
      {Hold::kOwner, "", ""},
      {Hold::kSchedule, "", ""},
  };
  TaskBoard board;
  int n = 0;
  for (const Step& s : steps) {
    board.hold(s.who, s.reason);
    EXPECT_EQ(board.hold_reason(), s.expected);
    const std::string id = "t" + std::to_string(n++);
    const auto refused = board.admit(id, "job", "python");
    if (*s.expected == '\0') {
      EXPECT_FALSE(refused) << *refused;
      // Ending each admitted task keeps the board empty for the final check.
      board.ended(id);
    } else {
      ASSERT_TRUE(refused) << s.expected;
      EXPECT_EQ(*refused, std::string("Worker is holding back work: ") + s.expected);
    }
  }
  EXPECT_TRUE(board.running().empty());
}

TEST(ControlAnswer, RefusesUnknownCommands) {
  // None of these is a known command as written, so each reply must have ok false and a string
  // error.
  for (const char* request : {"", "STATUS", "status now", "pause now", "drain\x01"}) {
    const auto reply = nlohmann::json::parse(answer(request, {}));
    EXPECT_FALSE(reply["ok"].get<bool>()) << request;
    EXPECT_TRUE(reply["error"].is_string()) << request;
  }
  // The first two Limits values surface as cpuLimitPercent 50 and memoryLimitBytes 1<<30
  // (1073741824).
  const auto status = nlohmann::json::parse(answer("status", {50.0, 1 << 30, 64 << 20, true}));
  EXPECT_TRUE(status["ok"].get<bool>());
  EXPECT_EQ(status["limits"]["cpuLimitPercent"], 50.0);
  EXPECT_EQ(status["limits"]["memoryLimitBytes"], 1 << 30);
  EXPECT_TRUE(status["tasks"].is_array());
}

}  // namespace
}  // namespace velloquin::control
