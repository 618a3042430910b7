#include "control/pause.hpp"

#include <gtest/gtest.h>

namespace velloquin::control {
namespace {

using namespace std::chrono_literals;

TEST(ActiveHours, ParsesAndWrapsPastMidnight) {
  struct Case {
    const char* text;
    bool valid;
    int inside;   // a minute of the day inside the window
    int outside;  // and one outside
  };
  const Case cases[] = {
      {"09:00-17:30", true, 9 * 60, 17 * 60 + 30},  // the end is excluded
      {"22:00-06:00", true, 23 * 60 + 59, 12 * 60},
      {"22:00-06:00", true, 0, 6 * 60},
      {"00:00-23:59", true, 0, 23 * 60 + 59},
      {"09:00-09:00", false, 0, 0},
      {"9:00-17:00", true, 9 * 60, 8 * 60 + 59},
      {"22:00-7:00", true, 6 * 60 + 59, 7 * 60},
      {"009:00-17:00", false, 0, 0},
      {"9:5-17:00", false, 0, 0},
      {":00-17:00", false, 0, 0},
      {"24:00-01:00", false, 0, 0},
      {"09:60-10:00", false, 0, 0},
      {"09:00", false, 0, 0},
      {"09:00-17:00x", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    auto parsed = parse_active_hours(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (!parsed) continue;
    if (std::string_view(c.text).size() == 11) {
      EXPECT_EQ(parsed->text(), c.text);
    }
    EXPECT_TRUE(parsed->contains(c.inside)) << c.text;
    EXPECT_FALSE(parsed->contains(c.outside)) << c.text;
  }
}

TEST(ActiveHours, ShowsOneDigitHoursWithTwo) {
  EXPECT_EQ(parse_active_hours("22:00-7:00")->text(), "22:00-07:00");
  EXPECT_EQ(parse_active_hours("7:05-9:30")->text(), "07:05-09:30");
}

TEST(BusyHysteresis, NeedsTenBusySecondsToPauseAndThirtyQuietOnesToResume) {
  const auto t0 = BusyHysteresis::Clock::time_point{} + 1000s;
  BusyHysteresis h(50);
  struct Step {
    std::chrono::seconds at;
    double others;
    bool busy;
  };
  const Step steps[] = {
      {0s, 90, false},  {5s, 90, false},
      {9s, 90, false},  {10s, 90, true},  // above for 10 s: busy
      {11s, 10, true},  {25s, 10, true},  // a dip starts the quiet count
      {26s, 80, true},                    // busy again before 30 s: the count is reset
      {27s, 10, true},  {56s, 10, true},
      {57s, 50, false},                    // at the threshold counts as quiet; 30 s since 27 s
      {60s, 90, false}, {65s, 10, false},  // a short spike does nothing
      {66s, 90, false}, {75s, 90, false},
      {76s, 90, true},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(h.update(s.others, t0 + s.at), s.busy) << "at " << s.at.count() << " s";
  }
}

}  // namespace
}  // namespace velloquin::control
