// WASI file-system calls as a guest uses them: C programs built with wasi-libc run on our
// engine over preopened temporary folders, with the kernel's resolver and the component walk.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include "wasm/engine.hpp"
#include "wasm/wasi/fs_test_support.hpp"
#include "wasm/wasi/wasi.hpp"

namespace velloquin::wasm::wasi {
namespace {

namespace fs = std::filesystem;

bool have_programs() { return fs::exists(fs::path(VELLOQUIN_WASI_TESTDATA) / "escape.wasm"); }

// Every entry under `root`: its kind, contents or link target, and modification time.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    struct stat st {};
    ::lstat(p.c_str(), &st);
    std::string what = std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " mode " + std::to_string(st.st_mode) +
                       " ";
    if (it->is_symlink()) {
      what += "-> " + fs::read_symlink(p).string();
    } else if (it->is_regular_file()) {
      std::ifstream f(p);
      what += std::string((std::istreambuf_iterator<char>(f)), {});
    }
    out[p.lexically_relative(root).string()] = what;
  }
  return out;
}

// A task-like layout in a temporary folder: t/inputs (read-only, "/input"), t/outputs
// ("/output"), another task's t2 beside it, and an "outside" folder with a secret.
class Workspace {
 public:
  Workspace() {
    char pattern[] = "/tmp/velloquin-wasi-XXXXXX";
    base_ = ::mkdtemp(pattern);
    fs::create_directories(input() / "dir");
    fs::create_directories(output());
    fs::create_directories(base_ / "other-task" / "outputs");
    fs::create_directories(base_ / "outside");
    write(input() / "in.txt", "input text\n");
    write(input() / "dir" / "keep.txt", "keep");
    write(base_ / "other-task" / "outputs" / "secret", "OTHER TASK");
    write(base_ / "outside" / "secret", "OUTSIDE");
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  fs::path input() const { return base_ / "t" / "inputs"; }
  fs::path output() const { return base_ / "t" / "outputs"; }
  const fs::path& base() const { return base_; }
  std::vector<Preopen> preopens() const {
    return {{"/input", input().string(), true}, {"/output", output().string(), false}};
  }

 private:
  fs::path base_;
};

class WasiFiles : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!have_programs()) GTEST_SKIP() << "skipped: no clang-14 with wasi-libc built the programs";
  }
};

INSTANTIATE_TEST_SUITE_P(Lookup, WasiFiles, testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Componentwise" : "Openat2"; });

std::size_t open_host_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

TEST_P(WasiFiles, EveryCallDoesWhatItSays) {
  Workspace ws;
  const std::size_t descriptors = open_host_descriptors();
  GuestRun run = run_program("fs_calls", {}, ws.preopens(), GetParam());
  EXPECT_EQ(open_host_descriptors(), descriptors)
      << "the program leaves /input/in.txt open: the context must close it";
  ASSERT_EQ(run.status, 0u) << run.error << "\n" << run.out;
  EXPECT_EQ(run.out, kFsCallsTranscript);
  // What the calls left on the host.
  std::ifstream f(ws.output() / "f.txt", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}),
            std::string("aXY\0\0\0\0\0\0\0!", 11));
  EXPECT_EQ(fs::read_symlink(ws.output() / "ln"), "f.txt");
  EXPECT_FALSE(fs::exists(ws.output() / "d"));
  EXPECT_FALSE(fs::exists(ws.output() / "hard"));
}

// Each attempt to leave a preopen or to change the read-only one, and the errno it must get.
struct Attempt {
  const char* name;
  int errno_value;
};

constexpr int kNoent = 44;
constexpr int kNotcapable = 76;

const Attempt kAttempts[] = {
    {"open_dotdot", kNotcapable},
    {"open_dotdot_nested", kNotcapable},
    {"open_absolute", kNotcapable},
    {"open_proc_root", kNotcapable},
    {"libc_fopen_etc_passwd", kNotcapable},
    {"stat_dotdot", kNotcapable},
    {"symlink_to_root", kNotcapable},
    {"symlink_up", kNotcapable},
    {"symlink_dot", 0},  // inside: allowed
    {"symlink_through_dot", kNotcapable},
    {"open_through_own_symlink", kNoent},
    {"stat_through_own_symlink", kNoent},
    {"open_planted_root", kNotcapable},
    {"open_planted_relative", kNotcapable},
    {"open_planted_file", kNotcapable},
    {"create_through_dangling", kNotcapable},
    {"stat_planted_file", kNotcapable},
    {"times_planted_file", kNotcapable},
    {"link_planted_file", kNotcapable},
    {"mkdir_through_planted", kNotcapable},
    {"unlink_through_planted", kNotcapable},
    {"rename_into_planted", kNotcapable},
    {"descriptor_flood", 33},  // mfile: the table holds at most 256
    {"open_own_inputs", kNotcapable},
    {"open_other_task", kNotcapable},
    {"open_output_from_input", kNotcapable},
    {"input_open_for_write", kNotcapable},
    {"input_create", kNotcapable},
    {"input_truncate", kNotcapable},
    {"input_write_read_only_fd", kNotcapable},
    {"input_set_size", kNotcapable},
    {"input_allocate", kNotcapable},
    {"input_rename", kNotcapable},
    {"input_rename_out", kNotcapable},
    {"input_unlink", kNotcapable},
    {"input_rmdir", kNotcapable},
    {"input_mkdir", kNotcapable},
    {"input_symlink", kNotcapable},
    {"input_link_out", kNotcapable},
    {"input_set_times", kNotcapable},
    {"input_subdir_open", 0},
    {"input_subdir_create", kNotcapable},
    {"input_subdir_unlink", kNotcapable},
};

std::map<std::string, int> parse_attempts(const std::string& out) {
  std::map<std::string, int> got;
  std::istringstream lines(out);
  std::string name;
  int e = 0;
  while (lines >> name >> e) got[name] = e;
  return got;
}

TEST_P(WasiFiles, EscapeAttemptsFailAndChangeNothing) {
  Workspace ws;
  const fs::path out = ws.output();
  fs::create_directory_symlink("/", out / "planted");
  fs::create_directory_symlink("../../outside", out / "planted_rel");
  fs::create_symlink(ws.base() / "outside" / "secret", out / "planted_file");
  fs::create_symlink(ws.base() / "outside" / "created", out / "planted_dangling");
  auto before = snapshot(ws.base());

  GuestRun run = run_program("escape", {"attempts"}, ws.preopens(), GetParam());
  ASSERT_EQ(run.status, 0u) << run.error << "\n" << run.out;
  const auto got = parse_attempts(run.out);
  for (const Attempt& a : kAttempts) {
    auto it = got.find(a.name);
    ASSERT_NE(it, got.end()) << a.name << " did not run:\n" << run.out;
    EXPECT_EQ(it->second, a.errno_value) << a.name;
  }
  EXPECT_EQ(got.size(), std::size(kAttempts)) << run.out;

  // Only what the module may make in its own output folder is new (so that folder's time
  // changed too); nothing else changed.
  auto after = snapshot(ws.base());
  after.erase("t/outputs");
  auto unchanged = before;
  unchanged.erase("t/outputs");
  for (const char* made : {"t/outputs/a", "t/outputs/dot"}) {
    EXPECT_EQ(after.erase(made), 1u) << made;
  }
  EXPECT_EQ(after, unchanged);
}

// A host thread swaps "flip" (a directory holding an inside file) with a symlink to the outside
// folder, and "flipf" (an inside file) with a symlink to the outside secret, while the module
// opens them in a loop. No open may reach the outside.
TEST_P(WasiFiles, SymlinksSwappedInWhileTheModuleLooksNeverLeadOut) {
  Workspace ws;
  const fs::path out = ws.output();
  fs::create_directory(out / "flip");
  Workspace::write(out / "flip" / "secret", "inside");
  fs::create_directory_symlink("../../outside", out / "flip_alt");
  Workspace::write(out / "flipf", "inside");
  fs::create_symlink(ws.base() / "outside" / "secret", out / "flipf_alt");
  int dir = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  std::atomic<bool> stop{false};
  std::atomic<long> flips{0};
  std::thread flipper([&] {
    while (!stop.load()) {
      if (::renameat2(dir, "flip", dir, "flip_alt", RENAME_EXCHANGE) == 0) ++flips;
      if (::renameat2(dir, "flipf", dir, "flipf_alt", RENAME_EXCHANGE) == 0) ++flips;
    }
  });
  while (flips.load() < 100) std::this_thread::yield();
  GuestRun run = run_program("escape", {"race", "4000"}, ws.preopens(), GetParam());
  stop = true;
  flipper.join();
  ::close(dir);
  ASSERT_EQ(run.status, 0u) << run.error;
  long inside = -1, outside = -1, failed = -1;
  ASSERT_EQ(
      std::sscanf(run.out.c_str(), "inside %ld outside %ld failed %ld", &inside, &outside, &failed),
      3)
      << run.out;
  std::printf("%ld host flips during the run; opens: %s", flips.load(), run.out.c_str());
  EXPECT_EQ(outside, 0) << run.out;
  EXPECT_EQ(inside + failed, 4000) << run.out;
  std::ifstream secret(ws.base() / "outside" / "secret");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(secret)), {}), "OUTSIDE");
}

// Every symlink under `root` (not following any) that the host, following it, would find
// outside `root`.
std::vector<std::string> links_leading_out(const fs::path& root) {
  std::vector<std::string> out;
  const fs::path inside = fs::canonical(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_symlink()) continue;
    const fs::path lands = fs::weakly_canonical(it->path());
    const fs::path rel = lands.lexically_relative(inside);
    if (rel.empty() || *rel.begin() == "..") {
      out.push_back(it->path().lexically_relative(root).string() + " -> " +
                    fs::read_symlink(it->path()).string());
    }
  }
  return out;
}

const Answer kLinkAnswers[] = {
    {"deep_link", "76"},
    {"deep_link_renamed", "44"},  // there is nothing to move
    {"dot", "0"},
    {"dot_then_up", "76"},
    {"dot_chain", "76"},
    {"up_one", "76"},
    {"planted_hard_link", "76"},
    {"planted_rename", "76"},
    {"planted_folder_rename", "76"},
    {"planted_abs_rename", "76"},
    {"planted_folder_same_level", "0"},
    {"inside_link", "0"},
    {"inside_hard_link", "0"},
    {"inside_rename_folder", "0"},
    {"inside_read", "0 inside"},
};

// A link the module makes deep down, or through a link to ".", and then renames or hard-links
// upward, must never leave behind a link the host would follow out of the folder; nor may the
// module move a link the host planted (whose target is inside only where it lies).
TEST_P(WasiFiles, SymlinksNeverLeadOutOfTheFolderWhereverTheyAreMoved) {
  Workspace ws;
  const fs::path out = ws.output();
  fs::create_directories(out / "d1" / "d2");
  fs::create_symlink("../../x", out / "d1" / "d2" / "p");
  fs::create_symlink(ws.base() / "outside" / "secret", out / "abs");
  GuestRun run = run_program("links", {}, ws.preopens(), GetParam());
  expect_answers(run, kLinkAnswers);
  // The host's own absolute link stays where it was put; nothing else leads out.
  EXPECT_THAT(links_leading_out(out),
              testing::ElementsAre("abs -> " + (ws.base() / "outside" / "secret").string()));
  EXPECT_TRUE(fs::is_symlink(out / "d1" / "d3" / "p"));
  EXPECT_EQ(fs::read_symlink(out / "d1" / "moved_d" / "ln2"), "./e/./f.txt");
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "out.txt")));
}

const Answer kPathRuleAnswers[] = {
    {"symlink_slash_missing", "44"},
    {"symlink_slash_dir", "20"},
    {"symlink_slash_file", "20"},
    {"symlink_slash_dangling", "20"},
    {"link_slash_missing", "44"},
    {"link_slash_file", "20"},
    {"link_source_slash_file", "54"},
    {"link_source_slash_dir_link", "63"},
    {"rename_file_to_slash", "54"},
    {"rename_file_slash", "54"},
    {"rename_missing_slash", "44"},
    {"rename_link_slash", "54"},
    {"rename_dir_onto_file_slash", "54"},
    {"rename_dir_onto_link_slash", "54"},
    {"rename_dir_slashes", "0"},
    {"rename_dir_back", "0"},
    {"mkdir_slash", "0"},
    {"mkdir_slash_dangling", "20"},
    {"open_create_slash", "31"},
    {"set_times_slash_file", "54"},
    {"set_times_slash_missing", "44"},
    {"set_times_slash_dir_link", "0"},
    {"set_times_slash_file_link", "54"},
    {"stat_slash_dir_link", "3"},
    {"stat_slash_file_link", "-54"},
    {"stat_slash_dangling", "-44"},
    {"readlink_slash_dir_link", "28"},
    {"readlink_slash_file_link", "54"},
    {"readlink_slash_dangling", "44"},
    {"readlink_slash_file", "54"},
    {"readlink_dir_link", "0"},
    {"open_slash_file", "54"},
    {"open_slash_dir_link_nofollow", "0"},
    {"unlink_slash_dir_link", "54"},
    {"unlink_slash_file", "54"},
    {"rmdir_slash_dir_link", "54"},
    {"rmdir_slash_file", "54"},
    {"open_dir_write_directory", "31"},
    {"open_dot_write_directory", "31"},
    {"open_dir_write", "31"},
    {"open_dir_append", "31"},
    {"open_dir_read_directory", "0"},
    {"open_dir_no_rights", "0"},
    {"open_file_write_directory", "54"},
    {"input_symlink_slash", "76"},
    {"input_link_slash", "76"},
    {"input_rename_slash", "76"},
    {"input_set_times_slash", "76"},
    {"input_open_dir_write", "76"},
};

// Names ending in '/' on every path call, and folders opened for writing, answer as on Linux;
// nothing is ever made under "name" for "name/".
TEST_P(WasiFiles, NamesEndingInSlashAndFoldersOpenedForWritingAnswerAsOnLinux) {
  Workspace ws;
  GuestRun run = run_program("path_rules", {}, ws.preopens(), GetParam());
  expect_answers(run, kPathRuleAnswers);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(ws.output())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(left,
              testing::UnorderedElementsAre("file", "dir", "ldir", "lfile", "ldang", "newdir"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ws.output() / "file")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(ws.output() / "dir")));
}

// The same calls answer the same on Windows (see fs_win32_test.cpp).
TEST_P(WasiFiles, PathCallsOnNamesEndingInSlashAnswerAsEverywhere) {
  Workspace ws;
  fs::create_directory(ws.output() / "a");
  Workspace::write(ws.output() / "f", "file");
  const auto [got, expected] = run_slash_rules(ws.output().string());
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(fs::is_directory(ws.output() / "moved"));
  EXPECT_TRUE(fs::is_directory(ws.output() / "made"));
}

// A module importing the socket calls and proc_raise can run; they answer notsock for any open
// descriptor, badf for a closed one, and notsup.
TEST_P(WasiFiles, SocketCallsAndProcRaiseAnswerWithoutSockets) {
  Workspace ws;
  GuestRun run =
      run_program("sock_calls", {}, {{"/output", ws.output().string(), false}}, GetParam());
  expect_answers(run, kSockAnswers);
}

// With a disk budget, files grow only as far as it allows, and what is truncated, deleted or
// replaced comes back to it.
TEST_P(WasiFiles, DiskQuotaStopsGrowthWithNospcAndTakesBackWhatIsFreed) {
  Workspace ws;
  // The names' own cost is left out here: disk_names covers it.
  GuestRun run = run_program("disk", {}, ws.preopens(), GetParam(), [](WasiConfig& c) {
    c.disk_quota_bytes = 1000;
    c.disk_bytes_per_name = 0;
  });
  expect_answers(run, kDiskAnswers);
  std::map<std::string, std::uintmax_t> sizes;
  for (const auto& entry : fs::directory_iterator(ws.output())) {
    sizes[entry.path().filename().string()] = entry.file_size();
  }
  EXPECT_EQ(sizes, (std::map<std::string, std::uintmax_t>{{"b2", 0}, {"c", 0}, {"d", 1000}}));
}

// Folders, files and links cost a name each against the same budget, so empty ones cannot fill
// the disk; removing or replacing one gives its name back.
TEST_P(WasiFiles, DiskQuotaChargesEveryNameTheGuestAdds) {
  Workspace ws;
  GuestRun run = run_program("disk_names", {}, ws.preopens(), GetParam(),
                             [](WasiConfig& c) { c.disk_quota_bytes = kDiskNamesQuota; });
  expect_answers(run, kDiskNamesAnswers);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(ws.output())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"d1", "m1", "s"}));
}

TEST_P(WasiFiles, SyncModesAreKeptAndListingsFromTheStartAreFresh) {
  Workspace ws;
  expect_answers(run_program("sync_listing", {}, ws.preopens(), GetParam()), kSyncListingAnswers);
}

// A pipe end that waits at most `seconds` for one line.
std::string read_line(int fd, int seconds) {
  std::string line;
  char c = 0;
  while (line.empty() || line.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, seconds * 1000) != 1 || ::read(fd, &c, 1) != 1) return line + "<timeout>";
    line += c;
  }
  return line;
}

// The program's stdin is read as it asks for it: each line comes back before the next is sent.
TEST(WasiStdin, ForwardedStdinIsReadAsTheProgramAsks) {
  if (!have_programs()) GTEST_SKIP() << "skipped: no clang-14 with wasi-libc built the programs";
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  GuestRun run;
  std::thread guest([&] {
    run = run_program("stdin_echo", {}, {}, false, [&](WasiConfig& c) {
      c.stdin_fd = in[0];
      c.forward_stdout_fd = out[1];
    });
  });
  EXPECT_EQ(::write(in[1], "one\n", 4), 4);
  EXPECT_EQ(read_line(out[0], 60), "one\n");
  EXPECT_EQ(::write(in[1], "two\n", 4), 4);
  EXPECT_EQ(read_line(out[0], 60), "two\n");
  ::close(in[1]);
  EXPECT_EQ(read_line(out[0], 60), "eof\n");
  guest.join();
  EXPECT_EQ(run.status, 0u) << run.error;
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}

// A program waiting for input that never comes still ends at its deadline, and the run's error
// carries the trap's kind.
TEST(WasiStdin, WaitingForInputEndsAtTheDeadline) {
  if (!have_programs()) GTEST_SKIP() << "skipped: no clang-14 with wasi-libc built the programs";
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::atomic<Store*> store{nullptr};
  std::atomic<bool> done{false};
  GuestRun run;
  std::thread guest([&] {
    run = run_program(
        "stdin_echo", {}, {}, false,
        [&](WasiConfig& c) {
          c.stdin_fd = in[0];
          c.forward_stdout_fd = out[1];
        },
        [&](Store& s) {
          s.set_epoch_deadline(1);
          store = &s;
        });
    done = true;
  });
  EXPECT_EQ(::write(in[1], "one\n", 4), 4);
  EXPECT_EQ(read_line(out[0], 60), "one\n");  // now it waits for the next line
  store.load()->increment_epoch();
  for (int i = 0; i < 6000 && !done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done) << "the wait for input ignored the deadline";
  ::close(in[1]);  // lets a wait that ignores the deadline end, so the test cannot hang
  guest.join();
  EXPECT_FALSE(run.status);
  EXPECT_EQ(run.trap, TrapKind::kEpochDeadline) << run.error;
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}

// What a shell command printed on stdout, and its wait status.
std::string shell_output(const std::string& command, int& status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

// The developer tool passes its own stdin through.
TEST(WasiStdin, ToolForwardsItsStdin) {
  const fs::path program = fs::path(VELLOQUIN_WASI_TESTDATA) / "stdin_echo.wasm";
  if (!have_programs()) GTEST_SKIP() << "skipped: no clang-14 with wasi-libc built the programs";
  const std::string command =
      "printf 'one\\ntwo' | '" VELLOQUIN_WASM_TOOL "' run '" + program.string() + "'";
  int status = -1;
  const std::string out = shell_output(command, status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "one\ntwoeof\n");
}

// The developer tool's disk budget: none at all leaves no room for even a name.
TEST(WasiTool, DiskQuotaOptionLimitsWhatFilesTake) {
  if (!have_programs()) GTEST_SKIP() << "skipped: no clang-14 with wasi-libc built the programs";
  Workspace ws;
  const std::string command = "'" VELLOQUIN_WASM_TOOL "' run --disk-quota-mb 0 --dir-ro '" +
                              ws.input().string() + "::/input' --dir '" + ws.output().string() +
                              "::/output' '" +
                              (fs::path(VELLOQUIN_WASI_TESTDATA) / "disk.wasm").string() + "'";
  int status = -1;
  const std::string out = shell_output(command, status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_THAT(out, testing::HasSubstr("open a 51\n"));
  EXPECT_TRUE(fs::is_empty(ws.output())) << out;
}

TEST(WasiPreopen, MissingHostDirectoryIsAnError) {
  WasiContext context(WasiConfig{});
  auto r = context.preopen({"/input", "/nonexistent/velloquin-wasi-test", true});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().chain(), testing::HasSubstr("/nonexistent/velloquin-wasi-test"));
  EXPECT_THAT(r.error().chain(), testing::HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace velloquin::wasm::wasi
