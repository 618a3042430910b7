#include "base/log.hpp"

#include <gtest/gtest.h>

namespace velloquin::base {
namespace {

TEST(LogFilter, MostSpecificTargetWins) {
  auto d = parse_log_filter("info,velloquin_daemon::executor=debug,velloquin_daemon=warn");
  ASSERT_TRUE(d);
  EXPECT_EQ(level_for(*d, "velloquin_daemon::executor::wasm"), LogLevel::kDebug);
  EXPECT_EQ(level_for(*d, "velloquin_daemon::executor"), LogLevel::kDebug);
  EXPECT_EQ(level_for(*d, "velloquin_daemon::daemon"), LogLevel::kWarn);
  // A prefix that is not a whole path component does not match.
  EXPECT_EQ(level_for(*d, "velloquin_daemon::executors"), LogLevel::kWarn);
  EXPECT_EQ(level_for(*d, "other"), LogLevel::kInfo);
}

TEST(LogFilter, RejectsWhatDoesNotParse) {
  EXPECT_FALSE(parse_log_filter("velloquin_daemon=loud"));
  EXPECT_FALSE(parse_log_filter("=debug"));
  EXPECT_FALSE(parse_log_filter(""));
  auto upper = parse_log_filter("DEBUG");
  ASSERT_TRUE(upper);
  EXPECT_EQ(level_for(*upper, "x"), LogLevel::kDebug);
}

TEST(LogField, QuotesTextThatWouldBreakTheLine) {
  EXPECT_EQ(LogField("k", "plain").text(), "plain");
  EXPECT_EQ(LogField("k", "two words").text(), "\"two words\"");
  EXPECT_EQ(LogField("k", "a\nb").text(), "\"a\\nb\"");
  EXPECT_EQ(LogField("k", "").text(), "\"\"");
  EXPECT_EQ(LogField("k", std::uint64_t{42}).text(), "42");
  EXPECT_EQ(LogField("k", std::optional<int>()).text(), "-");
}

}  // namespace
}  // namespace velloquin::base
