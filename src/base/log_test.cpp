#include "base/log.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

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

// Last in this file: from here on the process logs to the file.
TEST(LogFile, RotatesBySizeKeepingTheNewestLinesInABoundedNumberOfFiles) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("velloquin-log-test-" + std::to_string(std::random_device()()));
  fs::create_directories(dir);
  const fs::path path = dir / "daemon.log";
  constexpr std::uint64_t kLimit = 1024;
  ASSERT_TRUE(log_to_rotating_file(path.string(), kLimit, 2));
  const auto& log = logger("velloquin_daemon::log_test");
  for (int i = 0; i < 200; ++i) VQ_INFO(log, "a line of the rotation test", {"n", i});

  std::vector<std::string> names;
  std::vector<int> numbers;
  std::string newest;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
    EXPECT_LE(entry.file_size(), kLimit) << entry.path();
    std::ifstream in(entry.path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      const auto at = line.find(" n=");
      ASSERT_NE(at, std::string::npos) << line;
      numbers.push_back(std::stoi(line.substr(at + 3)));
      if (entry.path() == path) newest = line;
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"daemon.1.log", "daemon.2.log", "daemon.log"}));
  EXPECT_NE(newest.find(" n=199"), std::string::npos) << newest;
  // What is kept is the newest lines, none missing between them; the oldest are gone.
  std::sort(numbers.begin(), numbers.end());
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), 199);
  EXPECT_GT(numbers.front(), 0);
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
  std::error_code ec;  // the file stays open for the rest of the process
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace velloquin::base
