// WASI file-system calls as a guest uses them: C programs built with wasi-libc run on our
// engine over preopened temporary folders, with the kernel's resolver and the component walk.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include "wasm/engine.hpp"
#include "wasm/wasi/wasi.hpp"

namespace velloquin::wasm::wasi {
namespace {

namespace fs = std::filesystem;

struct GuestRun {
  std::optional<std::uint32_t> status;  // empty: it trapped, see `error`
  std::string error;
  std::string out;
};

// Runs testdata/<program>.c (built to .wasm by CMake) with `args` and `dirs` preopened in order.
GuestRun run_program(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<Preopen>& dirs, bool componentwise) {
  std::ifstream in(fs::path(VELLOQUIN_WASI_TESTDATA) / (program + ".wasm"), std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  GuestRun run;
  Engine engine(EngineConfig{.consume_fuel = false});
  auto module = Module::compile(engine, bytes);
  if (!module) {
    run.error = "compile: " + module.error().chain();
    return run;
  }
  WasiConfig config;
  config.args.push_back(program);
  config.args.insert(config.args.end(), args.begin(), args.end());
  config.componentwise_lookup = componentwise;
  WasiContext context(config);
  for (const Preopen& dir : dirs) {
    if (auto r = context.preopen(dir); !r) {
      run.error = "preopen: " + r.error().chain();
      return run;
    }
  }
  Linker linker;
  add_to_linker(linker, context);
  Store store(engine);
  auto instance = linker.instantiate(store, *module);
  if (!instance) {
    run.error = "instantiate: " + instance.error().chain();
    return run;
  }
  auto status = run_command(store, **instance);
  if (status) {
    run.status = *status;
  } else {
    run.error = status.error().chain();
  }
  run.out = context.stdout_pipe().contents();
  return run;
}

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
  EXPECT_EQ(run.out,
            "fd_prestat_get 0\n"
            "fd_prestat_dir_name 0\n"
            "preopen /input 6\n"
            "fd_prestat_get_5 8\n"
            "path_open_create 0\n"
            "path_open_excl_again 20\n"
            "fd_write 0\n"
            "fd_seek 0\n"
            "fd_read 0 abc\n"
            "fd_tell 0\n"
            "offset 3\n"
            "fd_pread 0 ef\n"
            "fd_pwrite 0\n"
            "fd_tell_unmoved 0\n"
            "offset 3\n"
            "fd_seek_end 0\n"
            "offset 4\n"
            "fd_seek_bad_whence 28\n"
            "fd_sync 0\n"
            "fd_datasync 0\n"
            "fd_advise 0\n"
            "fd_filestat_set_size 0\n"
            "fd_filestat_get 0 type=4 size=3\n"
            "fd_allocate 0\n"
            "size 10\n"
            "fd_filestat_set_times 0\n"
            "times 1000000000 2000000000\n"
            "fd_filestat_set_times_both 28\n"
            "fd_fdstat_set_flags 0\n"
            "fd_fdstat_get 0 type=4 flags=1\n"
            "fd_write 0\n"
            "fd_fdstat_set_flags_sync 58\n"
            "path_create_directory 0\n"
            "path_create_directory_again 20\n"
            "path_open_dir 0\n"
            "fd_fdstat_get 0 type=3\n"
            "path_open_in_dir 0\n"
            "path_open_in_dir 0\n"
            "path_open_in_dir 0\n"
            "fd_readdir 5 entries: . .. inner-with-a-long-name-1 inner-with-a-long-name-2 x\n"
            "fd_read_dir 76\n"
            "path_symlink 0\n"
            "path_readlink 0 f.txt\n"
            "path_filestat_get_nofollow 0 type=7 size=5 nlink=1\n"
            "path_filestat_get_follow 0 type=4 size=11 nlink=1\n"
            "path_link 0\n"
            "path_filestat_get_linked 0 type=4 size=11 nlink=2\n"
            "path_filestat_set_times 0\n"
            "mtim 6000000000\n"
            "path_rename 0\n"
            "path_filestat_get_moved 0 type=4 size=11 nlink=2\n"
            "path_remove_directory_not_empty 55\n"
            "path_unlink_file_dir 31\n"
            "path_unlink_file 0\n"
            "path_remove_directory 0\n"
            "path_filestat_get_gone 44 type=-1 size=0 nlink=0\n"
            "path_open_read 0\n"
            "fd_renumber 0\n"
            "fd_close_renumbered 8\n"
            "fd_read 0 aXY\n"
            "fd_close 0\n"
            "fd_close_again 8\n"
            "fd_close_dir 0\n"
            "input_open 0\n"
            "fd_read 0 input text\n"
            "input_rights 0 write=0 read=1\n"
            "poll_oneoff 0 events=1 userdata=42 slept_enough=1\n");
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
    {"symlink_dot", 0},          // inside: allowed
    {"symlink_through_dot", 0},  // made, but see the next two
    {"open_through_own_symlink", kNotcapable},
    {"stat_through_own_symlink", kNotcapable},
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
  for (const char* made : {"t/outputs/a", "t/outputs/dot", "t/outputs/esc"}) {
    EXPECT_EQ(after.erase(made), 1u) << made;
  }
  EXPECT_EQ(after, unchanged);
  EXPECT_EQ(fs::read_symlink(out / "esc"), "../../../etc");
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

TEST(WasiPreopen, MissingHostDirectoryIsAnError) {
  WasiContext context(WasiConfig{});
  auto r = context.preopen({"/input", "/nonexistent/velloquin-wasi-test", true});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().chain(), testing::HasSubstr("/nonexistent/velloquin-wasi-test"));
  EXPECT_THAT(r.error().chain(), testing::HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace velloquin::wasm::wasi
