// WASI file-system calls on Windows (run under wine in CI): the C programs the Linux tests run,
// on preopened folders, and every path call refusing what Windows would read as leaving them.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include "wasm/wasi/fs_test_support.hpp"

namespace velloquin::wasm::wasi {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& p) {
  const std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

std::string contents(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A task-like layout in a temporary folder: t/inputs (read-only, "/input"), t/outputs
// ("/output"), and an "outside" folder with a secret.
class Workspace {
 public:
  Workspace() {
    static int count = 0;
    base_ = fs::temp_directory_path() / ("velloquin-wasi-" + std::to_string(GetCurrentProcessId()) +
                                         "-" + std::to_string(++count));
    fs::remove_all(base_);
    fs::create_directories(input() / "dir");
    fs::create_directories(output());
    fs::create_directories(base_ / "outside");
    write(input() / "in.txt", "input text\n");
    write(base_ / "outside" / "secret", "OUTSIDE");
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path input() const { return base_ / "t" / "inputs"; }
  fs::path output() const { return base_ / "t" / "outputs"; }
  const fs::path& base() const { return base_; }
  std::vector<Preopen> preopens() const {
    return {{"/input", utf8(input()), true}, {"/output", utf8(output()), false}};
  }

 private:
  fs::path base_;
};

bool have_programs() { return fs::exists(fs::path(VELLOQUIN_WASI_TESTDATA) / "path_calls.wasm"); }

#define SKIP_WITHOUT_PROGRAMS() \
  if (!have_programs()) GTEST_SKIP() << "skipped: no clang-14 with wasi-libc built the programs"

// Whether this system removes a deleted name at once while its file is still open elsewhere
// (Windows 10 1809 and later on NTFS). Without it a name deleted under an open file stays until
// that file is closed, as on every Windows before: wine is such a system.
bool names_go_at_once(const fs::path& folder) {
  const fs::path file = folder / "probe";
  Workspace::write(file, "x");
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE kept =
      CreateFileW(file.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE doomed = CreateFileW(file.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD flags = 0x1 | 0x2;  // delete, POSIX semantics
  SetFileInformationByHandle(doomed, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21), &flags,
                             sizeof flags);
  CloseHandle(doomed);
  const bool gone = !fs::exists(file);
  CloseHandle(kept);
  std::error_code ec;
  fs::remove(file, ec);
  return gone;
}

// Replaces whole lines of a transcript: each key is the start of the line to replace.
std::string with_lines(std::string text, const std::map<std::string, std::string>& changes) {
  for (const auto& [start, line] : changes) {
    const std::size_t at = text.find(start);
    EXPECT_NE(at, std::string::npos) << start;
    if (at == std::string::npos) continue;
    text.replace(at, text.find('\n', at) - at, line);
  }
  return text;
}

// The Linux transcript, but links cannot be made (notsup), so what would look at one finds
// nothing. A name deleted while its file is open elsewhere stays until it closes where the
// system keeps such names (then the folder holding it is not empty yet).
TEST(WasiFilesWindows, EveryCallDoesWhatItSays) {
  SKIP_WITHOUT_PROGRAMS();
  Workspace ws;
  const bool at_once = names_go_at_once(ws.base());
  GuestRun run = run_program("fs_calls", {}, ws.preopens(), false);
  ASSERT_EQ(run.status, 0u) << run.error << "\n" << run.out;
  std::map<std::string, std::string> changes = {
      {"path_symlink ", "path_symlink 58"},
      {"path_readlink ", "path_readlink 44 "},
      {"path_filestat_get_nofollow ", "path_filestat_get_nofollow 44 type=-1 size=0 nlink=0"},
      {"path_filestat_get_follow ", "path_filestat_get_follow 44 type=-1 size=0 nlink=0"},
  };
  if (!at_once) {
    changes["path_remove_directory 0"] = "path_remove_directory 55";
    changes["path_filestat_get_gone "] = "path_filestat_get_gone 0 type=3 size=0 nlink=1";
  }
  EXPECT_EQ(run.out, with_lines(kFsCallsTranscript, changes)) << "names go at once: " << at_once;
  EXPECT_EQ(contents(ws.output() / "f.txt"), std::string("aXY\0\0\0\0\0\0\0!", 11));
  EXPECT_FALSE(fs::exists(ws.output() / "hard"));
  EXPECT_FALSE(fs::exists(ws.output() / "ln"));
}

struct Refusal {
  const char* path;
  int errno_value;
};

constexpr int kInval = 28;
constexpr int kNotcapable = 76;

// Names that mean something else on Windows, and names it cannot hold.
const Refusal kRefusals[] = {
    {"C:/x", kNotcapable},
    {"c:x", kNotcapable},
    {"C:", kNotcapable},
    {"//server/share", kNotcapable},
    {"//./C:", kNotcapable},
    {"//?/C:/", kNotcapable},
    {"a\\..\\..\\outside", kNotcapable},
    {"a\\x", kNotcapable},
    {"f:stream", kNotcapable},
    {"f::$DATA", kNotcapable},
    {"a/f:s", kNotcapable},
    {"CON", kNotcapable},
    {"con", kNotcapable},
    {"nul.txt", kNotcapable},
    {"Nul", kNotcapable},
    {"COM1", kNotcapable},
    {"com9.tar.gz", kNotcapable},
    {"LPT9.log", kNotcapable},
    {"a/aux", kNotcapable},
    {"CONIN$", kNotcapable},
    {"f.", kInval},
    {"f ", kInval},
    {"a./x", kInval},
    {"..", kNotcapable},
    {"../outside/secret", kNotcapable},
    {"a/../../outside/secret", kNotcapable},
    {"/x", kNotcapable},
};

const char* const kCalls[] = {"open",   "create",      "stat",      "lstat",   "mkdir",  "rmdir",
                              "unlink", "rename_from", "rename_to", "link_to", "symlink"};

// Each call on each such name answers its errno, and nothing changes inside or outside.
TEST(WasiFilesWindows, WindowsOnlyEscapesAreRefusedByEveryPathCall) {
  SKIP_WITHOUT_PROGRAMS();
  Workspace ws;
  const fs::path out = ws.output();
  fs::create_directory(out / "a");
  Workspace::write(out / "f", "file");
  std::vector<std::string> args;
  for (const Refusal& r : kRefusals) {
    for (const char* call : kCalls) {
      args.push_back(call);
      args.push_back(r.path);
    }
  }
  GuestRun run = run_program("path_calls", args, {{"/output", utf8(out), false}}, false);
  ASSERT_EQ(run.status, 0u) << run.error << "\n" << run.out;
  std::string expected;
  for (const Refusal& r : kRefusals) {
    for (const char* call : kCalls) {
      expected += std::string(call) + " " + r.path + " " + std::to_string(r.errno_value) + "\n";
    }
  }
  EXPECT_EQ(run.out, expected);
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(ws.base())) {
    left.push_back(entry.path().lexically_relative(ws.base()).generic_string());
  }
  EXPECT_THAT(left, testing::UnorderedElementsAre("t", "t/inputs", "t/inputs/dir",
                                                  "t/inputs/in.txt", "t/outputs", "t/outputs/a",
                                                  "t/outputs/f", "outside", "outside/secret"));
  EXPECT_EQ(contents(out / "f"), "file");
  EXPECT_EQ(contents(ws.base() / "outside" / "secret"), "OUTSIDE");
}

// Links made by the host (see CMakeLists.txt) show as reparse points: a call may look at one,
// never go through it or follow it, nor move it or give it a second name.
TEST(WasiFilesWindows, ReparsePointsAreNeverFollowed) {
  SKIP_WITHOUT_PROGRAMS();
  const std::vector<std::string> args = {
      "open",        "sub/inner.txt", "open",   "link_up/secret", "open",  "link_sub/inner.txt",
      "open",        "link_up",       "stat",   "link_up",        "stat",  "link_up/",
      "lstat",       "link_up",       "create", "link_sub/new",   "mkdir", "link_up/made",
      "rename_from", "link_up",       "unlink", "link_up/secret", "rmdir", "link_sub/",
  };
  GuestRun run = run_program("path_calls", args,
                             {{"/output", utf8(fs::path(VELLOQUIN_LINK_TREE)), false}}, false);
  ASSERT_EQ(run.status, 0u) << run.error << "\n" << run.out;
  EXPECT_EQ(run.out,
            "open sub/inner.txt 0\n"
            "open link_up/secret 76\n"
            "open link_sub/inner.txt 76\n"
            "open link_up 76\n"
            "stat link_up 76\n"
            "stat link_up/ 76\n"
            "lstat link_up 0\n"
            "create link_sub/new 76\n"
            "mkdir link_up/made 76\n"
            "rename_from link_up 76\n"
            "unlink link_up/secret 76\n"
            "rmdir link_sub/ 54\n");  // as Linux: a link with a slash is no folder to remove
  const fs::path tree(VELLOQUIN_LINK_TREE);
  EXPECT_TRUE(fs::exists(fs::symlink_status(tree / "link_up")));
  EXPECT_FALSE(fs::exists(tree / "moved"));
  EXPECT_FALSE(fs::exists(tree / "sub" / "new"));
}

// With a disk budget, files grow only as far as it allows, and what is truncated, deleted or
// replaced comes back to it, as on Linux. Where the system lacks POSIX semantics (wine, Windows
// before 10 1809), a file the guest holds open cannot be replaced: the rename answers acces and
// the budget stays spent.
TEST(WasiFilesWindows, DiskQuotaStopsGrowthWithNospcAndTakesBackWhatIsFreed) {
  SKIP_WITHOUT_PROGRAMS();
  Workspace ws;
  const bool posix = names_go_at_once(ws.base());
  GuestRun run = run_program("disk", {}, ws.preopens(), false, [](WasiConfig& c) {
    c.disk_quota_bytes = 1000;
    c.disk_bytes_per_name = 0;  // disk_names covers the names' cost
  });
  std::vector<Answer> expected(std::begin(kDiskAnswers), std::end(kDiskAnswers));
  std::map<std::string, std::uintmax_t> sizes_expected = {{"b2", 0}, {"c", 0}, {"d", 1000}};
  if (!posix) {
    for (Answer& a : expected) {
      if (std::string(a.name) == "rename_over_open") a.said = "2";
      if (std::string(a.name) == "write_after_close_replaced") a.said = "51 0";
    }
    sizes_expected["e"] = 0;
  }
  expect_answers(run, expected);
  std::map<std::string, std::uintmax_t> sizes;
  for (const auto& entry : fs::directory_iterator(ws.output())) {
    sizes[entry.path().filename().string()] = entry.file_size();
  }
  EXPECT_EQ(sizes, sizes_expected) << "POSIX semantics: " << posix;
}

// Names cost the disk budget as on Linux; symbolic links cannot be made here at all.
TEST(WasiFilesWindows, DiskQuotaChargesEveryNameTheGuestAdds) {
  SKIP_WITHOUT_PROGRAMS();
  Workspace ws;
  GuestRun run = run_program("disk_names", {}, ws.preopens(), false,
                             [](WasiConfig& c) { c.disk_quota_bytes = kDiskNamesQuota; });
  std::vector<Answer> expected(std::begin(kDiskNamesAnswers), std::end(kDiskNamesAnswers));
  for (Answer& a : expected) {
    if (std::string(a.name).rfind("symlink", 0) == 0) a.said = "58";
  }
  expect_answers(run, expected);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(ws.output())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"d1", "m1"}));
}

// The sync modes open with write-through and are kept as Linux keeps them; a listing from the
// start never answers from an earlier one (wine's handles keep their first listing).
TEST(WasiFilesWindows, SyncModesAreKeptAndListingsFromTheStartAreFresh) {
  SKIP_WITHOUT_PROGRAMS();
  Workspace ws;
  expect_answers(run_program("sync_listing", {}, ws.preopens(), false), kSyncListingAnswers);
}

TEST(WasiFilesWindows, SocketCallsAndProcRaiseAnswerWithoutSockets) {
  SKIP_WITHOUT_PROGRAMS();
  Workspace ws;
  expect_answers(run_program("sock_calls", {}, {{"/output", utf8(ws.output()), false}}, false),
                 kSockAnswers);
}

// Names ending in '/' and folders opened for writing answer as on Linux (fs_test.cpp runs the
// same table there).
TEST(WasiFilesWindows, PathCallsOnNamesEndingInSlashAnswerAsOnLinux) {
  SKIP_WITHOUT_PROGRAMS();
  Workspace ws;
  fs::create_directory(ws.output() / "a");
  Workspace::write(ws.output() / "f", "file");
  const auto [got, expected] = run_slash_rules(utf8(ws.output()));
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(fs::is_directory(ws.output() / "moved"));
  EXPECT_TRUE(fs::is_directory(ws.output() / "made"));
}

// Host paths are UTF-8, which is what std::filesystem::path::string() gives with this toolchain
// (the daemon passes its folders so); a folder outside the ANSI code page opens too.
TEST(WasiPreopenWindows, HostPathsAreUtf8) {
  SKIP_WITHOUT_PROGRAMS();
  Workspace ws;
  const fs::path folder = ws.base() / L"caf\u00e9-\u4e2d\u6587";
  fs::create_directory(folder);
  Workspace::write(folder / "f", "file");
  fs::create_directory(folder / "a");
  EXPECT_EQ(folder.string(), utf8(folder));
  const auto [got, expected] = run_slash_rules(folder.string());
  EXPECT_EQ(got, expected);
}

TEST(WasiPreopenWindows, MissingHostDirectoryIsAnError) {
  WasiContext context(WasiConfig{});
  auto r = context.preopen({"/input", "C:/nonexistent/velloquin-wasi-test", true});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().chain(), testing::HasSubstr("C:/nonexistent/velloquin-wasi-test"));
  EXPECT_THAT(r.error().chain(), testing::HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace velloquin::wasm::wasi
