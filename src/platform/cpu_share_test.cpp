/*
 * Tests the counting of processor time against a fixture /proc tree, and the line parsing and
 * share arithmetic with hand-made inputs.
 */
#include "platform/cpu_share.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace velloquin::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Places utime, stime, cutime and cstime at fields 11 to 14 after the closing parenthesis, where
// parse_process_stat reads them.
std::string stat_line(int pid, const char* comm, int ppid, int utime, int stime, int cutime,
                      int cstime) {
  return std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) +
         " 1 1 0 -1 4194304 10 0 0 0 " + std::to_string(utime) + " " + std::to_string(stime) + " " +
         std::to_string(cutime) + " " + std::to_string(cstime) + " 20 0 1 0 100 0 0\n";
}

TEST(CpuShare, ParsesProcessStatLines) {
  struct Case {
    std::string line;
    std::optional<StatFigures> expected;
  };
  // Ticks are the sum of the four times (10+20+30+40 = 100), and comm runs to the last ')'. Each
  // of these gives nullopt: too few fields, no ')' at all, or a negative time, since from_chars
  // refuses the sign.
  const Case cases[] = {
      {stat_line(7, "python3", 1, 10, 20, 30, 40), StatFigures{1, 100, "python3"}},
      {stat_line(8, "a) (b c", 7, 1, 1, 1, 1), StatFigures{7, 4, "a) (b c"}},  // a hostile name
      {"8 (x) S 1 2 3", std::nullopt},
      {"garbage", std::nullopt},
      {stat_line(9, "x", 1, -1, 0, 0, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parse_process_stat(c.line);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->ppid, c.expected->ppid) << c.line;
    EXPECT_EQ(got->ticks, c.expected->ticks) << c.line;
    EXPECT_EQ(got->comm, c.expected->comm) << c.line;
  }
}

TEST(CpuShare, CountsTheTreeUnderSelfAsOwn) {
  const fs::path root = fs::path(::testing::TempDir()) / "cpu_share_proc";
  fs::remove_all(root);
  const auto put = [&](const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  // The first eight counters sum to 1000. Busy is 150 once idle (800) and iowait (50) are left
  // out.
  put("stat", "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 1 2 3 4\n");
  put("1/stat", stat_line(1, "init", 0, 5, 5, 0, 0));
  put("10/stat", stat_line(10, "daemon", 1, 10, 10, 5, 0));   // self: 25
  put("11/stat", stat_line(11, "python3", 10, 20, 0, 0, 0));  // child: 20
  put("12/stat", stat_line(12, "worker", 11, 3, 0, 0, 0));    // grandchild: 3
  put("20/stat", stat_line(20, "cc1plus", 1, 40, 0, 0, 0));   // someone else
  // Our container's monitor, detached from our tree, and what it runs: 7 + 6.
  put("30/stat", stat_line(30, "conmon", 1, 7, 0, 0, 0));
  // "\0001" is a NUL followed by '1', since an octal escape takes at most three digits.
  put("30/cmdline", "/usr/bin/conmon\0--api-version\0001\0-n\0velloquin-t1\0"s);
  put("31/stat", stat_line(31, "python3", 30, 6, 0, 0, 0));
  // Someone else's container: not ours.
  put("40/stat", stat_line(40, "conmon", 1, 100, 0, 0, 0));
  put("40/cmdline", "/usr/bin/conmon\0-n\0webserver\0"s);
  put("self/stat", "not a pid folder");
  auto t = read_cpu_times(root, 10);
  ASSERT_TRUE(t) << t.error().chain();
  EXPECT_EQ(t->total_ticks, 1000u);
  EXPECT_EQ(t->busy_ticks, 150u);
  // Own is 25+20+3 from self's tree plus 7+6 through our monitor. Init, process 20 and the other
  // monitor are left out.
  EXPECT_EQ(t->own_ticks, 48u + 13u);
  fs::remove_all(root);

  struct Case {
    CpuTimes before, after;
    double expected;
  };
  // First case: over 1000 ticks, busy grew by 500 and own by 100, so others used 40%. A negative
  // share clamps to 0.
  const Case cases[] = {
      {{1000, 100, 10}, {2000, 600, 110}, 40.0},
      {{1000, 100, 10}, {2000, 200, 300}, 0.0},   // own above busy: sampling skew
      {{1000, 100, 10}, {1000, 900, 10}, 0.0},    // no time passed
      {{1000, 100, 500}, {2000, 600, 10}, 50.0},  // a counter that went back counts as zero
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(others_percent(c.before, c.after), c.expected);
}

}  // namespace
}  // namespace velloquin::platform
