/*
 * Tests the container executor from its pure pieces to a full run. The first group checks names,
 * removal arguments, caps, mount paths and the argument vector against exact strings.
 * FakeClientTest writes a shell script named "docker" that records its arguments and environment,
 * prints to both streams and exits with a chosen status or sleeps; run() drives run_container on a
 * private io_context while draining the log queue. These runs check secret stripping, failure
 * messages, cancellation with forced removal, timeouts and refusals before any client starts.
 */
#include "executor/container.hpp"

#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace velloquin::executor {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::ElementsAre;

// The name's task part: what stands between the worker's prefix and the run's hash.
std::string task_part(const std::string& name, const std::string& worker) {
  // Splits a name as prefix, task part, then "-" and 12 hex digits; the 13 characters cut from the
  // end are that "-" and the hash.
  const std::string prefix = container_name_prefix(worker);
  EXPECT_EQ(name.substr(0, prefix.size()), prefix);
  return name.substr(prefix.size(), name.size() - prefix.size() - 13);
}

TEST(ContainerCommand, NamesAreUniquePerWorkerAndRun) {
  const std::string w = "5f1d2c3b-0000-4000-8000-000000000001";
  const std::string prefix = container_name_prefix(w);
  // Eight lowercase hex digits between "velloquin-" and the closing "-".
  EXPECT_THAT(prefix, testing::MatchesRegex("velloquin-[0-9a-f]{8}-"));
  EXPECT_NE(prefix, container_name_prefix("5f1d2c3b-0000-4000-8000-000000000002"));
  // Each case pairs a task id with the task part the name must carry: "/" and " " become "-", each
  // multi-byte character becomes one "-", and a long id is cut to 31 characters.
  const std::pair<std::string, std::string> sanitized[] = {
      {"job/1 x", "job-1-x"},
      {"t\u00e2che-1\u20ac", "t-che-1-"},  // one "-" a character
      {std::string("a\xff") + "b", "a-b"},
      {std::string(200, 'x'), std::string(31, 'x')},
  };
  for (const auto& [id, part] : sanitized) {
    const std::string name = container_name(w, id, 1);
    EXPECT_EQ(task_part(name, w), part) << id;
    // Beyond the task part, every name must start with an ASCII letter or digit, use only letters,
    // digits, "_", "." and "-", and end in the 12-digit hash.
    EXPECT_THAT(name, testing::MatchesRegex("[a-zA-Z0-9][a-zA-Z0-9_.-]*-[0-9a-f]{12}"));
    EXPECT_LE(name.size(), 63u);
  }
  // Ids that read alike once sanitized or cut, and two attempts of one id, never share a name.
  const std::set<std::string> names = {container_name(w, "c8.x", 1),
                                       container_name(w, "c8_x", 1),
                                       container_name(w, "c8.x", 2),
                                       container_name(w, std::string(40, 'y') + "1", 1),
                                       container_name(w, std::string(40, 'y') + "2", 1),
                                       container_name(w, "c8-x", 1)};
  EXPECT_EQ(names.size(), 6u);
  // Names are deterministic: the same worker, id and attempt always give the same name.
  EXPECT_EQ(container_name(w, "c8.x", 1), container_name(w, "c8.x", 1));
}

// Podman takes "-t 2" before the name; docker's form has no grace.
TEST(ContainerCommand, RemovalGivesPodmanAShortGrace) {
  EXPECT_THAT(removal_args("podman", "n", 2), ElementsAre("rm", "-f", "-t", "2", "n"));
  EXPECT_THAT(removal_args("docker", "n", 2), ElementsAre("rm", "-f", "n"));
}

TEST(ContainerCommand, Caps) {
  // 0.1 is raised to the 0.25 floor and NaN falls to it too; 1.555 rounds to "1.55".
  EXPECT_EQ(cpu_cap(0.1), "0.25");
  EXPECT_EQ(cpu_cap(2), "2.00");
  EXPECT_EQ(cpu_cap(std::nan("")), "0.25");
  EXPECT_EQ(cpu_cap(1.555), "1.55");
  // 1000 bytes is raised to the 64 MiB floor; 536870912 bytes is above it and kept.
  EXPECT_EQ(memory_cap(1000), "67108864b");
  EXPECT_EQ(memory_cap(536'870'912), "536870912b");
}

TEST(ContainerCommand, MountPathConversion) {
  // Backslashes turn into slashes and the drive letter into a lowercase first folder.
  EXPECT_EQ(mount_path(R"(C:\work\tasks\t1\inputs)"), "/c/work/tasks/t1/inputs");
  EXPECT_EQ(mount_path(R"(\\?\D:\w)"), "/d/w");
  EXPECT_EQ(mount_path("D:"), "/d/");
  EXPECT_EQ(mount_path("e:rel"), "/e/rel");
  EXPECT_EQ(mount_path(R"(\\server\share\dir)"), "//server/share/dir");
  EXPECT_EQ(mount_path("/srv/work"), "/srv/work");
}

// A small task: one CPU, 268435456 bytes (256 MiB) of memory, no GPU, image alpine, command "echo
// hi".
protocol::TaskManifest example_manifest() {
  protocol::TaskManifest m;
  m.job_id = "job-1";
  m.task_id = "task-1";
  m.runtime = "container";
  m.args = {"echo", "hi"};
  m.output_filename = "out.txt";
  m.timeout_sec = 30;
  m.resources = {1.0, 268'435'456, "none"};
  m.metadata = nlohmann::json{{"image", "alpine"}};
  return m;
}

// No memory limit and default hardening; the expected vector below shows that default as a pids
// limit of 256 with a read-only root.
ExecutionContext example_context(const fs::path& dir) {
  ExecutionContext ctx;
  ctx.task_dir = dir;
  ctx.input_dir = dir / "inputs";
  ctx.output_path = dir / "outputs" / "out.txt";
  return ctx;
}

// The context carries no worker id and the manifest keeps attempt 0, so the expected name is built
// from an empty worker id and attempt 0.
TEST(ContainerCommand, ArgumentVector) {
  auto ctx = example_context("/w/t");
  auto m = example_manifest();
  EXPECT_THAT(
      container_args(ctx, m, "alpine", false),
      ElementsAre("run", "--rm", "--name", container_name("", "task-1", 0), "--network=none",
                  "--cpus", "1.00", "--memory", "268435456b", "-v",
                  "/w/t/inputs:/workspace/input:ro", "-v", "/w/t/outputs:/workspace/output:rw",
                  "-w", "/workspace/input", "-e", "VELLOQUIN_INPUT_DIR=/workspace/input", "-e",
                  "VELLOQUIN_OUTPUT_PATH=/workspace/output/out.txt", "--cap-drop=ALL",
                  "--security-opt=no-new-privileges", "--pids-limit", "256", "--read-only",
                  "--tmpfs", "/tmp:rw,nosuid,nodev,mode=1777", "alpine", "echo", "hi"));
  m.env = {{"ZED", "1"}, {"ALPHA", "a=b"}};
  m.entrypoint = "/bin/sh";
  // The worker's limit of 100000000 is below the declared 268435456, so the smaller one becomes
  // the cap read back at args[8].
  ctx.memory_limit_bytes = 100'000'000;
  ctx.container_hardening = {12, false};  // the owner's choice: a writable root
  auto args = container_args(ctx, m, "alpine", true);
  // Positions 19 to 22 hold the hardening; without a read-only root, the tail from position 23
  // starts straight with the GPU flags.
  const std::vector<std::string> hardening(args.begin() + 19, args.begin() + 23);
  EXPECT_THAT(hardening, ElementsAre("--cap-drop=ALL", "--security-opt=no-new-privileges",
                                     "--pids-limit", "12"));
  const std::vector<std::string> tail(args.begin() + 23, args.end());
  EXPECT_THAT(tail, ElementsAre("--gpus", "all", "-e", "ALPHA=a=b", "-e", "ZED=1", "alpine",
                                "/bin/sh", "echo", "hi"));
  EXPECT_EQ(args[8], "100000000b");
}

// A fake client on disk that records its arguments and environment, prints, and exits.
class FakeClientTest : public testing::Test {
 protected:
  // The script writes each argument on a line to "argv" and its environment to "env"; for "rm" it
  // appends the arguments to "removals" and exits 0; otherwise it prints "hi" and "oops", sleeps
  // SLEEP seconds when set, else exits with STATUS or 0. The folder is named after the process id.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vq-container-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "t" / "inputs");
    client_ = dir_ / "docker";
    std::ofstream(client_) << "#!/bin/sh\n"
                           << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                           << (dir_ / "argv").string() << "\nenv > " << (dir_ / "env").string()
                           << "\n"
                           << "[ \"$1\" = rm ] && printf '%s\\n' \"$@\" >> "
                           << (dir_ / "removals").string() << " && exit 0\n"
                           << "echo hi\necho oops >&2\n"
                           << "[ -n \"$SLEEP\" ] && exec sleep \"$SLEEP\"\nexit ${STATUS:-0}\n";
    // Owner read, write and execute, so the script can be run as the client binary.
    fs::permissions(client_, fs::perms::owner_all);
    ::setenv("VELLOQUIN_TOKEN", "room-secret", 1);
  }
  void TearDown() override {
    ::unsetenv("VELLOQUIN_TOKEN");
    ::unsetenv("STATUS");
    ::unsetenv("SLEEP");
    fs::remove_all(dir_);
  }
  std::string read(const char* name) {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Runs the executor; returns the result and the log lines.
  std::pair<ExecutionResult, std::vector<std::string>> run(protocol::TaskManifest m,
                                                           bool cancel = false) {
    // Each run gets its own io_context, log queue and cancel watch; with cancel the watch is
    // already set before run_container starts.
    asio::io_context io;
    auto [tx, rx] = LogQueue::make(io.get_executor());
    auto [cancel_tx, cancel_rx] = base::Watch<bool>::make(false);
    if (cancel) cancel_tx.set(true);
    ExecutionContext ctx = example_context(dir_ / "t");
    ctx.log_tx = std::move(tx);
    ctx.cancel = cancel_rx;
    std::optional<ExecutionResult> got;
    std::vector<std::string> lines;
    // The wrapper keeps the result in got; the completion handler asserts no exception escaped the
    // coroutine.
    asio::co_spawn(
        io,
        [](asio::awaitable<ExecutionResult> run,
           std::optional<ExecutionResult>& out) -> asio::awaitable<void> {
          out.emplace(co_await std::move(run));
        }(run_container({client_.string(), false}, std::move(ctx), std::move(m)), got),
        [](std::exception_ptr e) { ASSERT_FALSE(e); });
    // Drains the log queue until it closes, recording lines as "stream:line".
    asio::co_spawn(
        io,
        [](LogQueue::Receiver r, std::vector<std::string>& out) -> asio::awaitable<void> {
          while (auto l = co_await r.next()) out.push_back(l->stream + ":" + l->line);
        }(std::move(rx), lines),
        [](std::exception_ptr) {});
    // A hard bound of 60 seconds; a run that has not finished by then leaves got empty and fails
    // the check below.
    io.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(got);
    return {*got, lines};
  }
  fs::path dir_;
  fs::path client_;
};

TEST_F(FakeClientTest, RunsTheClientWithoutTheDaemonsSecrets) {
  auto [result, lines] = run(example_manifest());
  ASSERT_TRUE(result);
  // The fake client writes no output file, so the result carries no output path.
  EXPECT_FALSE(result->output_path);
  EXPECT_THAT(lines, testing::UnorderedElementsAre("stdout:hi", "stderr:oops"));
  const std::string argv = read("argv");
  EXPECT_THAT(argv, testing::StartsWith("run\n--rm\n--name\n" + container_name("", "task-1", 0) +
                                        "\n--network=none\n"));
  EXPECT_THAT(argv, testing::EndsWith("\nalpine\necho\nhi\n"));
  // The token set in SetUp is a VELLOQUIN_ variable and must reach neither the client's
  // environment nor its arguments.
  EXPECT_THAT(read("env"), testing::Not(testing::HasSubstr("room-secret")));
  EXPECT_THAT(argv, testing::Not(testing::HasSubstr("room-secret")));
}

TEST_F(FakeClientTest, ReportsFailuresWithTheirMessages) {
  ::setenv("STATUS", "3", 1);
  auto [failed, lines] = run(example_manifest());
  ASSERT_FALSE(failed);
  EXPECT_EQ(classify(failed.error()).message, "EXECUTION_FAILED: container exited with status 3");
  EXPECT_THAT(lines, testing::Contains("stdout:hi"));  // output before the failure is kept

  ::unsetenv("STATUS");
  ::setenv("SLEEP", "60", 1);
  auto [cancelled, _] = run(example_manifest(), true);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(classify(cancelled.error()).message, "CANCELLED: container task cancelled");
  // The forced removal ran (it may start before the cancelled client got going).
  // The client's file name is "docker": docker takes no grace and kills at once.
  EXPECT_EQ(read("removals"), "rm\n-f\n" + container_name("", "task-1", 0) + "\n");

  auto m = example_manifest();
  // SLEEP is still 60 here, so the client outlives the timeout; the message prints the raw value,
  // 0.
  m.timeout_sec = 0;  // counts as one second
  auto [timed_out, __] = run(m);
  EXPECT_EQ(classify(timed_out.error()).message, "TIMEOUT: container exceeded timeout of 0s");
}

TEST_F(FakeClientTest, RefusesBeforeStarting) {
  // A metadata array and a non-string image are both refused with the same message.
  const std::pair<nlohmann::json, std::string> bad_metadata[] = {
      {nlohmann::json::array({"alpine"}), "metadata.image"},
      {nlohmann::json{{"image", 5}}, "metadata.image"},
  };
  for (const auto& [meta, phrase] : bad_metadata) {
    auto m = example_manifest();
    m.metadata = meta;
    auto [r, lines] = run(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(classify(r.error()).message,
              "EXECUTION_FAILED: Container task must specify metadata.image (e.g. "
              "'python:3.11-slim')");
  }
  auto m = example_manifest();
  // The fake runtime is built without NVIDIA support, so a required GPU is refused.
  m.resources.gpu = "required";
  auto [r, lines] = run(m);
  EXPECT_EQ(classify(r.error()).message,
            "EXECUTION_FAILED: Container task requires GPU, but host OCI runtime lacks NVIDIA "
            "Container Toolkit / CDI support");
  // No argv file means the client was never started by any of the refused runs.
  EXPECT_FALSE(fs::exists(dir_ / "argv"));
}

}  // namespace
}  // namespace velloquin::executor
