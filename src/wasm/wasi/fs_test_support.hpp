// What the WASI file-system tests of both systems share: running a C program built with
// wasi-libc on our engine over preopened folders, and what some programs must answer.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "wasm/engine.hpp"
#include "wasm/wasi/wasi.hpp"

namespace velloquin::wasm::wasi {

struct GuestRun {
  std::optional<std::uint32_t> status;  // empty: it trapped, see `error`
  std::optional<TrapKind> trap;
  std::string error;
  std::string out;
};

// Runs testdata/<program>.c (built to .wasm by CMake) with `args` and `dirs` preopened in order.
// `configure` adjusts the context's settings; `ready` gets the store just before the run.
inline GuestRun run_program(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<Preopen>& dirs, bool componentwise,
                            const std::function<void(WasiConfig&)>& configure = {},
                            const std::function<void(Store&)>& ready = {}) {
  std::ifstream in(std::filesystem::path(VELLOQUIN_WASI_TESTDATA) / (program + ".wasm"),
                   std::ios::binary);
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
  if (configure) configure(config);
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
  if (ready) ready(store);
  auto status = run_command(store, **instance);
  if (status) {
    run.status = *status;
  } else {
    run.error = status.error().chain();
    run.trap = trap_kind(status.error());
  }
  run.out = context.stdout_pipe().contents();
  return run;
}

// What a program answered, line by line: "<name> <rest of the line>".
struct Answer {
  const char* name;
  const char* said;
};

inline void expect_answers(const GuestRun& run, std::span<const Answer> expected) {
  ASSERT_EQ(run.status, 0u) << run.error << "\n" << run.out;
  std::map<std::string, std::string> got;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    got[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  for (const Answer& a : expected) {
    auto it = got.find(a.name);
    ASSERT_NE(it, got.end()) << a.name << " did not run:\n" << run.out;
    EXPECT_EQ(it->second, a.said) << a.name;
  }
  EXPECT_EQ(got.size(), expected.size()) << run.out;
}

// What fs_calls prints on Linux, where every call is available.
inline constexpr const char* kFsCallsTranscript =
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
    "poll_oneoff 0 events=1 userdata=42 slept_enough=1\n";

inline constexpr Answer kDiskAnswers[] = {
    {"write_600", "0 600"},
    {"write_past_quota", "0 400"},  // what fits
    {"write_when_full", "51 0"},
    {"truncate_to_100", "0"},
    {"pwrite_900_at_100", "0 900"},
    {"pwrite_when_full", "51 0"},
    {"pwrite_inside", "0 500"},
    {"grow_by_set_size", "51"},
    {"grow_by_allocate", "51"},
    {"allocate_inside", "0"},
    {"write_new_file_when_full", "51 0"},
    {"unlink_open_file", "0"},
    {"write_after_unlink_open", "51 0"},
    {"close", "0"},  // the last descriptor on the deleted file: 1000 bytes back
    {"link_b", "0"},
    {"hole_past_quota", "51 0"},
    {"write_c_500", "0 500"},
    {"close_c", "0"},
    {"close_b", "0"},
    {"write_after_trunc_open", "0 1000"},
    {"close_t", "0"},
    {"rename_over_c", "0"},
    {"write_after_rename", "0 1000"},
    {"rename_over_open", "0"},
    {"write_while_replaced_open", "51 0"},
    {"close_replaced", "0"},  // the replaced file's last descriptor: 1000 bytes back
    {"write_after_close_replaced", "0 1000"},
};

// What disk_names prints under a budget of 3 names of 4096 bytes and 100 bytes more
// (kDiskNamesQuota): each name the guest adds costs one while it exists.
inline constexpr std::uint64_t kDiskNamesQuota = 3 * 4096 + 100;
inline constexpr Answer kDiskNamesAnswers[] = {
    {"mkdir_d1", "0"},
    {"mkdir_d2", "0"},
    {"mkdir_d3", "0"},         // 100 bytes left
    {"mkdir_d4", "51"},        // no room for another name
    {"mkdir_d1_again", "20"},  // a name that is taken is answered so first
    {"create_excl_over_d1", "20"},
    {"rmdir_d3", "0"},  // a name back
    {"create_f", "0"},
    {"create_g", "51"},
    {"write_f_100", "0 100"},
    {"write_f_more", "51 0"},
    {"open_f_creat_again", "0"},  // opens what is there: no new name
    {"close_again", "0"},
    {"close_f", "0"},
    {"link_f2_when_full", "51"},
    {"rename_d2_over_d1", "0"},  // the replaced folder's name back
    {"link_f2", "0"},
    {"mkdir_d5_when_full", "51"},
    {"unlink_f", "0"},
    {"unlink_f2", "0"},  // two names and 100 bytes back
    {"mkdir_many", "2"},
    {"symlink_when_full", "51"},
    {"rmdir_m0", "0"},
    {"symlink", "0"},
};

// What sync_listing prints in an empty folder: each sync mode is kept (the read mode as the
// full one, as Linux keeps O_RSYNC), and a listing from the start shows what was made since the
// last one.
inline constexpr Answer kSyncListingAnswers[] = {
    {"open_sync", "0 16"},        {"open_dsync", "0 2"}, {"open_rsync", "0 16"},
    {"open_append_sync", "0 17"}, {"list_first", "0 6"}, {"create_late", "0"},
    {"list_again", "0 7 late"},
};

// What sock_calls prints: without sockets, every socket call answers notsock for an open
// descriptor and badf for a closed one, and proc_raise notsup.
inline constexpr Answer kSockAnswers[] = {
    {"sock_accept_stdin", "57"},   {"sock_recv_stdin", "57"},      {"sock_send_stdin", "57"},
    {"sock_shutdown_stdin", "57"}, {"sock_accept_stdout", "57"},   {"sock_recv_stdout", "57"},
    {"sock_send_stdout", "57"},    {"sock_shutdown_stdout", "57"}, {"sock_accept_dir", "57"},
    {"sock_recv_dir", "57"},       {"sock_send_dir", "57"},        {"sock_shutdown_dir", "57"},
    {"sock_accept_closed", "8"},   {"sock_recv_closed", "8"},      {"sock_send_closed", "8"},
    {"sock_shutdown_closed", "8"}, {"libc_shutdown_stdout", "57"}, {"libc_shutdown_closed", "8"},
    {"proc_raise", "58"},
};

// One call of path_calls on a folder holding the file "f" and the folder "a", and what it must
// answer, the same on every system.
struct PathCall {
  const char* call;
  const char* path;
  int errno_value;
};

// Names ending in '/' and folders opened for writing, in the order they run (the last moves
// "a" away).
inline constexpr PathCall kSlashRules[] = {
    {"rename_to", "x/", 54},  {"rename_from", "f/", 54},   {"rename_from", "none/", 44},
    {"mkdir", "made/", 0},    {"create", "x/", 31},        {"times", "f/", 54},
    {"times", "none/", 44},   {"times", "a/", 0},          {"readlink", "f/", 54},
    {"readlink", "a/", 28},   {"readlink", "f", 28},       {"open", "f/", 54},
    {"unlink", "f/", 54},     {"unlink", "a/", 31},        {"rmdir", "f/", 54},
    {"open_write", "a", 31},  {"open_dir_write", "a", 31}, {"open_dir_write", ".", 31},
    {"open_dir", "a", 0},     {"open_dir", "f", 54},       {"link_to", "x/", 44},
    {"link_to", "a/", 20},    {"link_to", "a", 20},        {"rename_to", "a", 31},
    {"mkdir", ".", 20},       {"rmdir", ".", 28},          {"unlink", ".", 31},
    {"rename_from", "a/", 0},
};

// Runs kSlashRules through path_calls on `folder` (which must hold "f" and "a"), and returns
// what it printed and what was expected.
inline std::pair<std::string, std::string> run_slash_rules(const std::string& folder) {
  std::vector<std::string> args;
  std::string expected;
  for (const PathCall& c : kSlashRules) {
    args.push_back(c.call);
    args.push_back(c.path);
    expected += std::string(c.call) + " " + c.path + " " + std::to_string(c.errno_value) + "\n";
  }
  GuestRun run = run_program("path_calls", args, {{"/output", folder, false}}, false);
  if (!run.status) return {run.error, expected};
  return {run.out, expected};
}

}  // namespace velloquin::wasm::wasi
