/*
 * Tests parse_cli, its two number parsers, build_config and normalize_dir through their public
 * results, with no process launched. Each parse test first sets the VELLOQUIN_* environment
 * through an EnvGuard. It then calls parse with options, and gets either a Cli (the command line
 * was accepted) or an int (the exit status to end with). Tables of accepted and refused inputs pin
 * down the precedence, the defaults, the number syntax, the ranges and the wording of each
 * refusal. build_config and normalize_dir are then checked for the byte conversions, the cache
 * floor and the path rules.
 */
#include "main/cli.hpp"

#include <cstdlib>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velloquin::main {
namespace {

namespace fs = std::filesystem;

// Sets the given VELLOQUIN_* variables for one test and clears every other one.
class EnvGuard {
 public:
  // All listed names are cleared before the given ones are set, so a value left in the test
  // runner's environment cannot leak into an expectation; a name outside kNames is set but never
  // cleared.
  explicit EnvGuard(std::vector<std::pair<std::string, std::string>> vars) {
    for (const char* name : kNames) ::unsetenv(name);
    for (auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Clears rather than restores, so a VELLOQUIN_* variable set before the test is gone after it as
  // well.
  ~EnvGuard() {
    for (const char* name : kNames) ::unsetenv(name);
  }

 private:
  // The names a guard clears; a variable parse_cli reads must be listed here for tests to start
  // from a known environment.
  static constexpr const char* kNames[] = {"VELLOQUIN_COORDINATOR",
                                           "VELLOQUIN_ROOM_ID",
                                           "VELLOQUIN_TOKEN",
                                           "VELLOQUIN_STATE_DIR",
                                           "VELLOQUIN_WORK_DIR",
                                           "VELLOQUIN_CPU_LIMIT",
                                           "VELLOQUIN_MEMORY_LIMIT",
                                           "VELLOQUIN_CACHE_MAX_MB",
                                           "VELLOQUIN_GPU",
                                           "VELLOQUIN_HEARTBEAT_SEC",
                                           "VELLOQUIN_WORKER_ID",
                                           "VELLOQUIN_HEARTBEAT_INTERVAL_SEC",
                                           "VELLOQUIN_TASK_DISK_LIMIT_MB",
                                           "VELLOQUIN_PAUSE_WHEN_BUSY",
                                           "VELLOQUIN_LOG",
                                           "VELLOQUIN_TASK_ISOLATION",
                                           "VELLOQUIN_TASK_NETWORK",
                                           "VELLOQUIN_CONTAINER_PIDS_LIMIT",
                                           "VELLOQUIN_CONTAINER_WRITABLE_ROOT"};
};

// Prepends a program name because parse_cli treats argv[0] as the program, as a real main would.
// The pointers point into args, which outlives the call.
std::variant<Cli, int> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "velloquin-daemon");
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  return parse_cli(static_cast<int>(argv.size()), argv.data());
}

// The expectations fix the precedence: an option beats its variable (room-cli over room-env, --gpu
// over VELLOQUIN_GPU=false). A variable fills an option not given (token, cpu 12.5).
// VELLOQUIN_HEARTBEAT_SEC=30 wins over VELLOQUIN_HEARTBEAT_INTERVAL_SEC=99. Unset values keep
// their defaults (cache 2048, state dir .velloquin/state, no memory limit, no worker id).
TEST(ParseCli, EnvironmentFallbacksAndPrecedence) {
  EnvGuard env({{"VELLOQUIN_ROOM_ID", "room-env"},
                {"VELLOQUIN_TOKEN", "tok"},
                {"VELLOQUIN_HEARTBEAT_SEC", "30"},
                {"VELLOQUIN_HEARTBEAT_INTERVAL_SEC", "99"},
                {"VELLOQUIN_GPU", "false"},
                {"VELLOQUIN_CPU_LIMIT", "12.5"}});
  auto got = parse({"--room-id", "room-cli", "--gpu"});
  ASSERT_TRUE(std::holds_alternative<Cli>(got));
  const Cli& cli = std::get<Cli>(got);
  EXPECT_EQ(cli.room_id, "room-cli");
  EXPECT_EQ(cli.token, "tok");
  EXPECT_EQ(cli.heartbeat_interval_sec, 30u);
  EXPECT_TRUE(cli.gpu);
  EXPECT_EQ(cli.cpu_limit, 12.5);
  EXPECT_FALSE(cli.memory_limit);
  EXPECT_FALSE(cli.worker_id);
  EXPECT_EQ(cli.cache_max_mb, 2048u);
  EXPECT_EQ(cli.state_dir, ".velloquin/state");
}

// The variable accepts exactly true or false; yes is a usage error with a non-zero status, not a
// false.
TEST(ParseCli, GpuVariableTakesOnlyTrueOrFalse) {
  {
    EnvGuard env({{std::string("VELLOQUIN_GPU"), std::string("true")}});
    auto got = parse({"--room-id", "r", "--token", "t"});
    ASSERT_TRUE(std::holds_alternative<Cli>(got));
    EXPECT_TRUE(std::get<Cli>(got).gpu);
  }
  // This guard is made after the inner block's guard has been destroyed, so the true value no
  // longer applies here.
  EnvGuard env({{std::string("VELLOQUIN_GPU"), std::string("yes")}});
  auto got = parse({"--room-id", "r", "--token", "t"});
  ASSERT_TRUE(std::holds_alternative<int>(got));
  EXPECT_NE(std::get<int>(got), 0);
}

struct UsageCase {
  std::string_view name;
  std::vector<std::string> args;
};

// gtest prints a failing parameter through this overload, showing the case name instead of the raw
// bytes of the struct.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

// Every case must end with a non-zero status under an empty environment; only the status is
// checked, not the message. Each case differs from an accepted line by one thing: a missing
// required value, a number in another syntax or out of range, a flag given a value, an unknown
// short option, a control character in the worker id, or an unknown isolation word.
const UsageCase kUsageErrors[] = {
    {"NothingGiven", {}},
    {"NoToken", {"--room-id", "r"}},
    {"CpuNotANumber", {"--room-id", "r", "--token", "t", "--cpu-limit", "abc"}},
    {"NegativeCache", {"--room-id", "r", "--token", "t", "--cache-max-mb", "-1"}},
    {"NegativeMemory", {"--room-id", "r", "--token", "t", "--memory-limit", "-5"}},
    {"FractionalHeartbeat", {"--room-id", "r", "--token", "t", "--heartbeat-interval-sec", "1.5"}},
    {"GpuTakesNoValue", {"--room-id", "r", "--token", "t", "--gpu=maybe"}},
    {"GpuTakesNoFalse", {"--room-id", "r", "--token", "t", "--gpu=false"}},
    {"GpuTakesNoTrue", {"--room-id", "r", "--token", "t", "--gpu=true"}},
    {"MemoryOutOfRange",
     {"--room-id", "r", "--token", "t", "--memory-limit", "18446744073709551616"}},
    {"MemoryHex", {"--room-id", "r", "--token", "t", "--memory-limit", "0x10"}},
    {"CpuHex", {"--room-id", "r", "--token", "t", "--cpu-limit", "0x10"}},
    {"CpuLeadingSpace", {"--room-id", "r", "--token", "t", "--cpu-limit", " 5"}},
    {"CpuInfinite", {"--room-id", "r", "--token", "t", "--cpu-limit", "inf"}},
    {"HeartbeatTrailingSpace",
     {"--room-id", "r", "--token", "t", "--heartbeat-interval-sec", "5 "}},
    {"DiskLimitNegative", {"--room-id", "r", "--token", "t", "--task-disk-limit-mb", "-1"}},
    {"ShortLetterUnknown", {"-r", "x", "--token", "t"}},
    {"BusyNotANumber", {"--room-id", "r", "--token", "t", "--pause-when-busy", "nan"}},
    {"BusyHex", {"--room-id", "r", "--token", "t", "--pause-when-busy", "0x20"}},
    {"BusyInfinite", {"--room-id", "r", "--token", "t", "--pause-when-busy", "inf"}},
    {"BusyAboveRange", {"--room-id", "r", "--token", "t", "--pause-when-busy", "100.5"}},
    {"WorkerIdCrLf", {"--room-id", "r", "--token", "t", "--worker-id", "node\r\n7"}},
    {"WorkerIdEscape", {"--room-id", "r", "--token", "t", "--worker-id", "\x1b[2Jnode"}},
    {"IsolationUnknown", {"--room-id", "r", "--token", "t", "--task-isolation", "on"}},
    {"IsolationCase", {"--room-id", "r", "--token", "t", "--task-isolation", "Strict"}},
    {"PidsLimitZero", {"--room-id", "r", "--token", "t", "--container-pids-limit", "0"}},
    {"PidsLimitHex", {"--room-id", "r", "--token", "t", "--container-pids-limit", "0x10"}},
};

class UsageErrorTest : public testing::TestWithParam<UsageCase> {};

// stderr is captured only to keep the usage text out of the test log; the captured text is thrown
// away.
TEST_P(UsageErrorTest, EndsWithNonZeroStatus) {
  EnvGuard env({});
  testing::internal::CaptureStderr();
  auto got = parse(GetParam().args);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<int>(got));
  EXPECT_NE(std::get<int>(got), 0);
}

// gtest needs each generated name to be unique and made of letters, digits or underscores within
// the suite. BusyNotANumber and BusyHex also appear in kRefusals, which is allowed because that is
// another suite.
INSTANTIATE_TEST_SUITE_P(Cli, UsageErrorTest, testing::ValuesIn(kUsageErrors),
                         [](const auto& p) { return std::string(p.param.name); });

// Leading zeros stay decimal (08 gives 8, 010 gives 10, never octal), and one leading plus is
// taken. 18446744073709551615 is the largest value; one more, or any longer run of digits, gives
// nullopt instead of wrapping. Spaces, a minus, a bare plus, the empty string, exponents and
// fractions are all refused.
TEST(ParseCli, DecimalUnsignedTable) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"0512", 512},
      {"010", 10},
      {"08", 8},
      {"0", 0},
      {"+7", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0x10", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_decimal_unsigned(text), expected) << "'" << text << "'";
  }
}

// Unlike the unsigned parser this one takes a minus, a fraction with either side empty and an
// exponent. Range checks are left to the caller, as CpuBelowRange shows. A lone dot, an exponent
// without digits, a double sign, inf, nan, hex and a value that overflows (1e999) all give no
// value.
TEST(ParseCli, DecimalNumberTable) {
  const std::pair<std::string_view, std::optional<double>> cases[] = {
      {"12.5", 12.5},
      {"050", 50.0},
      {"08.5", 8.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"-3", -3.0},
      {"+2", 2.0},
      {"1e2", 100.0},
      {"0x10", {}},
      {" 5", {}},
      {"5 ", {}},
      {"inf", {}},
      {"nan", {}},
      {"1e999", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"", {}},
      {"--5", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_decimal_number(text), expected) << "'" << text << "'";
  }
}

// Both sources share the decimal rule: 08 from the environment is 8, and 0512 from the command
// line is 512.
TEST(ParseCli, NumbersAreDecimalOnTheCommandLineAndInTheEnvironment) {
  EnvGuard env({{"VELLOQUIN_CACHE_MAX_MB", "08"}, {"VELLOQUIN_TASK_DISK_LIMIT_MB", "0100"}});
  auto got = parse({"--room-id", "r", "--token", "t", "--memory-limit", "0512",
                    "--heartbeat-interval-sec", "010", "--cpu-limit", "050"});
  ASSERT_TRUE(std::holds_alternative<Cli>(got));
  const Cli& cli = std::get<Cli>(got);
  EXPECT_EQ(cli.memory_limit, 512u);
  EXPECT_EQ(cli.heartbeat_interval_sec, 10u);
  EXPECT_EQ(cli.cache_max_mb, 8u);
  EXPECT_EQ(cli.cpu_limit, 50.0);
  EXPECT_EQ(cli.task_disk_limit_mb, 100u);
  // 100 MiB times 1,048,576 bytes is 104,857,600.
  EXPECT_EQ(build_config(cli, "w", "/s", "/w").task_disk_limit_bytes, 104'857'600u);
  // A default Cli has no disk limit, so no byte limit is produced rather than a zero one.
  EXPECT_FALSE(build_config(Cli{}, "w", "/s", "/w").task_disk_limit_bytes);
}

struct RefusalCase {
  std::string_view name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string_view says;  // a phrase the usage error must contain
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Each case runs after --room-id r --token t, so only the value under test can be wrong. says is a
// substring of the message, so short phrases check one part (the range, the echoed value) without
// the rest. The worker id is echoed with its control characters escaped as \r\n. A mistyped
// option, with or without =value, is answered with the nearest known option.
const RefusalCase kRefusals[] = {
    {"CpuAboveRange",
     {"--cpu-limit", "150"},
     {},
     "--cpu-limit takes a percentage of the host's CPU cores as a decimal number from 1 to 100, "
     "got '150'"},
    {"CpuBelowRange", {"--cpu-limit", "0.5"}, {}, "from 1 to 100, got '0.5'"},
    {"CpuFromTheEnvironment", {}, {{"VELLOQUIN_CPU_LIMIT", "250"}}, "--cpu-limit takes"},
    {"MemoryWithAUnit",
     {"--memory-limit", "4G"},
     {},
     "--memory-limit takes MiB as a decimal integer of at least 1, got '4G'"},
    {"MemoryZero", {"--memory-limit", "0"}, {}, "of at least 1, got '0'"},
    {"CacheWithAUnit", {"--cache-max-mb", "2GB"}, {}, "--cache-max-mb takes MiB"},
    {"DiskZero", {"--task-disk-limit-mb", "0"}, {}, "--task-disk-limit-mb takes MiB"},
    {"HeartbeatWithAUnit",
     {"--heartbeat-interval-sec", "5s"},
     {},
     "--heartbeat-interval-sec takes seconds as a decimal integer, got '5s'"},
    {"BusyNotANumber",
     {"--pause-when-busy", "nan"},
     {},
     "--pause-when-busy takes a percentage of the whole machine's CPU as a decimal number from 1 "
     "to 100, got 'nan'"},
    {"BusyHex", {"--pause-when-busy", "0x20"}, {}, "got '0x20'"},
    {"UserActiveTooLong", {"--pause-when-user-active", "1441"}, {}, "minutes from 1 to 1440"},
    {"ShutdownDrainTooLong", {"--shutdown-drain-sec", "601"}, {}, "seconds from 0 to 600"},
    {"WorkerIdLineEnd",
     {},
     {{"VELLOQUIN_WORKER_ID", "node\r\n7"}},
     "--worker-id must not contain control characters (line ends, tabs, escapes), got "
     "\"node\\r\\n7\""},
    {"CoordinatorWithoutScheme",
     {"--coordinator", "localhost:4000"},
     {},
     "--coordinator takes a URL that starts with http://, https://, ws:// or wss://"},
    {"CoordinatorOtherScheme", {"--coordinator", "ftp://example.org"}, {}, "got 'ftp://"},
    {"UnknownLogLevel",
     {},
     {{"VELLOQUIN_LOG", "verbose"}},
     "VELLOQUIN_LOG: unknown level or target 'verbose'; accepted: a level (trace, debug, info, "
     "warn, error, off)"},
    {"UnknownLogTargetLevel",
     {},
     {{"VELLOQUIN_LOG", "info,velloquin_daemon::executor=loud"}},
     "'velloquin_daemon::executor=loud'"},
    {"MistypedOption", {"--cpu-limt", "50"}, {}, "Did you mean --cpu-limit (for --cpu-limt)?"},
    {"MistypedOptionWithValue", {"--romm-id=x"}, {}, "Did you mean --room-id"},
};

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

// Streaming err into the ASSERT shows what parse printed if it accepted a line it should have
// refused.
TEST_P(RefusalTest, NamesTheOptionTheRangeAndTheUnit) {
  const RefusalCase& c = GetParam();
  EnvGuard env(c.env);
  std::vector<std::string> args{"--room-id", "r", "--token", "t"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  testing::internal::CaptureStderr();
  auto got = parse(args);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<int>(got)) << err;
  // Statuses the service unit lists as ones a restart cannot mend.
  EXPECT_GE(std::get<int>(got), 104);
  EXPECT_LE(std::get<int>(got), 109);
  EXPECT_THAT(err, testing::HasSubstr(std::string(c.says)));
}

INSTANTIATE_TEST_SUITE_P(Cli, RefusalTest, testing::ValuesIn(kRefusals),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ParseCli, AcceptsTheEdgesOfEachRange) {
  EnvGuard env(
      {{std::string("VELLOQUIN_LOG"), std::string("warn,velloquin_daemon::executor=debug")}});
  auto got = parse({"--room-id", "r", "--token", "t", "--cpu-limit", "100", "--pause-when-busy",
                    "1", "--memory-limit", "1", "--worker-id", " node-\xc3\xa9 ", "--coordinator",
                    "HTTP://127.0.0.1:4000", "--active-hours", "22:00-7:00"});
  ASSERT_TRUE(std::holds_alternative<Cli>(got));
  const Cli& cli = std::get<Cli>(got);
  EXPECT_EQ(cli.cpu_limit, 100.0);
  EXPECT_EQ(cli.pause_when_busy, 1.0);
  EXPECT_EQ(cli.memory_limit, 1u);
  EXPECT_EQ(cli.worker_id, " node-\xc3\xa9 ");
  EXPECT_EQ(cli.active_hours, "22:00-7:00");
}

// --help is not an error: status 0, printed on stdout. Each command must start a line indented by
// two spaces and be followed by a space.
TEST(ParseCli, HelpListsTheCommands) {
  EnvGuard env({});
  testing::internal::CaptureStdout();
  auto got = parse({"--help"});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::holds_alternative<int>(got));
  EXPECT_EQ(std::get<int>(got), 0);
  for (const char* command : {"\n  status ", "\n  drain ", "\n  pause ", "\n  resume "}) {
    EXPECT_THAT(out, testing::HasSubstr(command));
  }
}

// The defaults are best-effort isolation, no task network, 256 processes per container and a
// read-only root. The second half mixes sources: --task-isolation strict overrides
// VELLOQUIN_TASK_ISOLATION=off, while the other variables, with no option given, take effect.
TEST(ParseCli, TaskIsolationAndContainerHardening) {
  {
    EnvGuard env({});
    auto got = parse({"--room-id", "r", "--token", "t"});
    ASSERT_TRUE(std::holds_alternative<Cli>(got));
    const auto config = build_config(std::get<Cli>(got), "w", "/s", "/w");
    EXPECT_EQ(config.task_isolation, platform::IsolationMode::kBestEffort);
    EXPECT_FALSE(config.task_network);
    EXPECT_EQ(config.container_pids_limit, 256u);
    EXPECT_TRUE(config.container_read_only_root);
  }
  EnvGuard env({{"VELLOQUIN_TASK_ISOLATION", "off"},
                {"VELLOQUIN_TASK_NETWORK", "true"},
                {"VELLOQUIN_CONTAINER_PIDS_LIMIT", "64"}});
  auto got = parse({"--room-id", "r", "--token", "t", "--task-isolation", "strict",
                    "--container-writable-root"});
  ASSERT_TRUE(std::holds_alternative<Cli>(got));
  const auto config = build_config(std::get<Cli>(got), "w", "/s", "/w");
  EXPECT_EQ(config.task_isolation, platform::IsolationMode::kStrict);  // the option wins
  EXPECT_TRUE(config.task_network);
  EXPECT_EQ(config.container_pids_limit, 64u);
  EXPECT_FALSE(config.container_read_only_root);
}

// The cache size has a floor of 64 MiB: 0, 10 and 64 all give 67,108,864 bytes, while 4096 MiB
// gives 4,294,967,296. The cache lives in a cache folder under the work dir.
TEST(BuildConfig, ConvertsMiBWithTheCacheFloor) {
  Cli cli;
  cli.memory_limit = 512;
  for (auto [mb, bytes] : {std::pair<std::uint64_t, std::uint64_t>{0, 67'108'864},
                           {10, 67'108'864},
                           {64, 67'108'864},
                           {4096, 4'294'967'296}}) {
    cli.cache_max_mb = mb;
    const auto config = build_config(cli, "w", "/s", "/w");
    EXPECT_EQ(config.cache_max_bytes, bytes) << mb;
  }
  const auto config = build_config(cli, "w", "/s", "/w");
  // 512 MiB is 512 times 1,048,576, that is 536,870,912 bytes.
  EXPECT_EQ(config.memory_limit_bytes, 536'870'912u);
  EXPECT_EQ(config.cache_dir, fs::path("/w/cache"));
  cli.memory_limit.reset();
  // Without a memory limit there is no byte limit either, rather than zero.
  EXPECT_FALSE(build_config(cli, "w", "/s", "/w").memory_limit_bytes);
}

// A relative path that does not exist is joined to the current directory without resolving. An
// existing one, even reached through a symlink or a .., comes back as its canonical real path. The
// test changes the process's current directory and sets it back before removing its folder; the
// leading remove_all clears leftovers from an earlier run.
TEST(NormalizeDir, JoinsRelativePathsAndCanonicalisesExistingOnes) {
  const fs::path base = fs::temp_directory_path() / "vq-normalize";
  fs::remove_all(base);
  fs::create_directories(base / "real");
  fs::create_symlink(base / "real", base / "link");
  const fs::path old = fs::current_path();
  fs::current_path(base);
  EXPECT_EQ(normalize_dir("work"), base / "work");  // missing: joined, not resolved
  EXPECT_EQ(normalize_dir("link"), fs::canonical(base / "real"));
  EXPECT_EQ(normalize_dir(base / "link" / ".." / "real"), fs::canonical(base / "real"));
  fs::current_path(old);
  fs::remove_all(base);
}

}  // namespace
}  // namespace velloquin::main
