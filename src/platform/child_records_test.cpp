/*
 * Tests the Linux process-group records and the daemon lock against real shell process trees.
 * start_family spawns a shell that leads its own group, backgrounds a sleeping grandchild, prints
 * that grandchild's pid and then execs into a second sleep. A coroutine on the family's io_context
 * reads that pid from stdout. Tests then make records with ProcessGroupRecord::create, or forge
 * them with write_sealed, and call end_recorded_groups to check which groups it kills and which
 * record files it removes. end_family has to follow each start_family so that no sleeping process
 * outlives the test.
 */
#include "platform/child_records.hpp"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "platform/child.hpp"
#include "platform/process.hpp"

namespace velloquin::platform {
namespace {

namespace fs = std::filesystem;

// Alive and not a zombie.
bool running(int pid) {
  // process_stat is empty for a pid with no process, and a zombie ('Z') has exited but is not yet
  // reaped, so both count as not running.
  auto stat = process_stat(pid);
  return stat && stat->state != 'Z';
}

// Polls every 20 ms and returns false once the bound has passed; a kill takes effect
// asynchronously, so tests wait here rather than check once.
bool gone_within(int pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (running(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A child leading its own group, with a grandchild in it whose pid it prints.
struct Family {
  boost::asio::io_context io;
  std::optional<Child> child;
  int pid = -1;
  int grandchild = -1;
};

// A cwd puts the whole family inside a folder, which the leaderless-group test needs so that its
// grandchild works inside the workspace.
std::unique_ptr<Family> start_family(std::optional<fs::path> cwd = std::nullopt) {
  auto f = std::make_unique<Family>();
  SpawnSpec command;
  command.program = "/bin/sh";
  // $! is the backgrounded sleep's pid; exec replaces the shell with the second sleep, so the
  // leader keeps the pid that Child::spawn reported.
  command.args = {"-c", "sleep 300 & echo $!; exec sleep 300"};
  command.env = environment_without({});
  command.cwd = std::move(cwd);
  auto child = Child::spawn(f->io.get_executor(), command);
  EXPECT_TRUE(child);
  f->child.emplace(std::move(child).value());
  f->pid = f->child->id();
  std::string line;
  // The coroutine reads one byte at a time up to the newline, so it takes nothing beyond the pid
  // line; io.run blocks until that read finishes.
  boost::asio::co_spawn(
      f->io,
      [](ChildPipe out, std::string& got) -> boost::asio::awaitable<void> {
        char c = 0;
        while (co_await out.read_some({&c, 1}) == 1 && c != '\n') got.push_back(c);
      }(f->child->take_stdout(), line),
      boost::asio::detached);
  f->io.run();
  // stoi throws on an empty line, which happens if the shell printed nothing before its stdout
  // closed.
  f->grandchild = std::stoi(line);
  return f;
}

void end_family(Family& f) {
  // Kills the group, then the grandchild by pid as well, then reaps the leader; the reap result is
  // discarded because the tree may already have been ended by the test.
  f.child->kill_tree();
  ::kill(f.grandchild, SIGKILL);
  (void)f.child->reap();
}

// Records are both sealed and checked with this key; a record sealed with any other key has to be
// refused.
constexpr std::string_view kKey = "the daemon's own secret";

// The kernel's boot id stays the same for one boot, so a record that carries it can be told apart
// from a record made before a reboot, when pids start over.
std::string this_boot() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// A record as the daemon seals it, with contents of the test's choosing.
void write_sealed(const fs::path& file, const std::string& boot, int pid, long start_ticks,
                  const fs::path& workspace, std::string_view key) {
  // Fields are the boot id, pid, start ticks and hex-encoded workspace path, separated by spaces,
  // and the seal is the hex HMAC-SHA256 of that body, e.g. "<boot> 4242 100 <hex path> <hex mac>";
  // hex-encoding the path keeps its spaces from adding fields.
  const std::string body = boot + ' ' + std::to_string(pid) + ' ' + std::to_string(start_ticks) +
                           ' ' + base::to_hex(workspace.string());
  std::ofstream(file) << body << ' ' << base::to_hex(base::hmac_sha256(key, body)) << '\n';
}

class ChildRecordsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The pid suffix keeps concurrent runs apart; dir_ is removed and left absent, so
    // ProcessGroupRecord::create has to make it.
    dir_ = fs::temp_directory_path() / ("vq-records-" + std::to_string(::getpid()));
    // The workspace sits beside dir_, not inside it, so the sweep never lists it.
    workspace_ = dir_.string() + "-workspace";
    fs::remove_all(dir_);
    fs::remove_all(workspace_);
    fs::create_directories(workspace_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove_all(workspace_);
  }
  fs::path dir_;
  fs::path workspace_;
};

TEST_F(ChildRecordsTest, ProcessStatReadsGroupAndStartTime) {
  // The test process's own stat has to report its real group and a nonzero start time, and a
  // negative pid has to give no stat at all.
  auto self = process_stat(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pgrp, ::getpgrp());
  EXPECT_GT(self->start_ticks, 0u);
  EXPECT_FALSE(process_stat(-5));
}

TEST_F(ChildRecordsTest, RecordLivesWithTheObject) {
  const auto f = start_family();
  {
    // The record is a file named "<pid>.group" in dir_ that lives as long as the object does.
    auto record = ProcessGroupRecord::create(dir_, f->pid, kKey, workspace_);
    ASSERT_TRUE(record) << record.error().chain();
    // Move-assigning into a default-constructed record has to hand over the file, so it exists
    // while moved lives and is removed once that object goes out of scope, not when the moved-from
    // temporary dies.
    ProcessGroupRecord moved;
    moved = std::move(record).value();  // assigned over an empty one, as the executors do
    EXPECT_TRUE(fs::exists(dir_ / (std::to_string(f->pid) + ".group")));
  }
  EXPECT_TRUE(fs::is_empty(dir_));
  end_family(*f);
}

TEST_F(ChildRecordsTest, EndsTheRecordedGroupGrandchildrenIncluded) {
  const auto f = start_family();
  auto record = ProcessGroupRecord::create(dir_, f->pid, kKey, workspace_);
  ASSERT_TRUE(record);
  // A file that is not a record checks that the sweep deletes only record names.
  std::ofstream(dir_ / "README.txt") << "the owner's notes";
  const auto left = end_recorded_groups(dir_, kKey);
  EXPECT_EQ(left.records, 1u);
  // Two processes die: the leader (now the exec'd sleep) and the grandchild in its group.
  EXPECT_EQ(left.killed, 2u);
  EXPECT_TRUE(gone_within(f->grandchild, std::chrono::seconds(30)));
  EXPECT_EQ(f->child->reap().value(), -1);  // killed by a signal
  // Only the record went.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(dir_ / "README.txt"));
  ::kill(f->grandchild, SIGKILL);
}

// The leader is gone (a task's first process dies with the daemon); its group lives on in a
// grandchild. That one is the task's only if it still works in the task's workspace.
TEST_F(ChildRecordsTest, AGroupWithoutItsLeaderIsEndedOnlyInsideItsWorkspace) {
  // Each pass records either the real workspace or a path the family never runs in, and the family
  // itself always runs in the real workspace.
  for (const bool in_workspace : {true, false}) {
    const auto f = start_family(workspace_);
    auto made = ProcessGroupRecord::create(dir_, f->pid, kKey,
                                           in_workspace ? workspace_ : workspace_ / "elsewhere");
    ASSERT_TRUE(made);
    // The leader dies, as it does with the daemon; the grandchild lives on in its group.
    ::kill(f->pid, SIGKILL);
    (void)f->child->reap();
    // With the leader dead and reaped, only the grandchild is left in the group, so at most one
    // kill is possible.
    const auto left = end_recorded_groups(dir_, kKey);
    EXPECT_EQ(left.killed, in_workspace ? 1u : 0u) << in_workspace;
    if (in_workspace) {
      EXPECT_TRUE(gone_within(f->grandchild, std::chrono::seconds(30)));
    } else {
      // A grandchild whose folder does not match the recorded workspace is not shown to be the
      // task's and is left running.
      EXPECT_TRUE(running(f->grandchild));
    }
    ::kill(f->grandchild, SIGKILL);
  }
}

TEST_F(ChildRecordsTest, LeavesWhatItCannotProveIsItsOwn) {
  struct Case {
    const char* name;
    bool other_boot;
    long tick_shift;  // the recorded start time against the leader's real one
    std::string_view key;
    bool unsealed;
  };
  // Each case breaks one thing the sweep checks, and every one is expected to be counted, to kill
  // nothing and still to have its file removed.
  const Case cases[] = {
      {"leader pid reused by a later process", false, -1, kKey, false},
      {"leader started after the record", false, +1, kKey, false},
      {"record from an earlier boot", true, 0, kKey, false},
      {"record sealed with another key", false, 0, "a forger's key", false},
      {"record without a seal", false, 0, kKey, true},
  };
  for (const Case& c : cases) {
    const auto f = start_family();
    const auto stat = process_stat(f->pid);
    ASSERT_TRUE(stat);
    fs::create_directories(dir_);
    const fs::path file = dir_ / (std::to_string(f->pid) + ".group");
    const std::string boot =
        c.other_boot ? std::string("00000000-0000-0000-0000-000000000000") : this_boot();
    // A shift of -1 records a start earlier than the real one, as when the pid has since been
    // reused; +1 records a leader that started after its record.
    const long ticks = static_cast<long>(stat->start_ticks) + c.tick_shift;
    if (c.unsealed) {
      // The unsealed form has neither the workspace nor the mac.
      std::ofstream(file) << boot << ' ' << f->pid << ' ' << ticks << '\n';
    } else {
      write_sealed(file, boot, f->pid, ticks, workspace_, c.key);
    }
    const auto left = end_recorded_groups(dir_, kKey);
    EXPECT_EQ(left.records, 1u) << c.name;
    EXPECT_EQ(left.killed, 0u) << c.name;
    EXPECT_TRUE(running(f->pid)) << c.name;
    EXPECT_TRUE(running(f->grandchild)) << c.name;
    // A record that is refused is still deleted, so it is not checked again on the next sweep.
    EXPECT_TRUE(fs::is_empty(dir_)) << c.name;
    end_family(*f);
  }
}

TEST_F(ChildRecordsTest, TheLockHolderLeavesItsProcessIdForTheOneRefused) {
  fs::create_directories(dir_);
  const fs::path lock = dir_ / "daemon.lock";
  // A value of true means this process took the lock, and lock_holder reads back the pid written
  // into the file.
  ASSERT_EQ(lock_for_process_life(lock).value(), true);
  EXPECT_EQ(lock_holder(lock), ::getpid());
  EXPECT_FALSE(lock_holder(dir_ / "missing.lock"));
  // A link planted where the lock goes is refused, not followed.
  fs::create_symlink(lock, dir_ / "planted.lock");
  // The link points at the held lock; the call fails with an error rather than returning false.
  EXPECT_FALSE(lock_for_process_life(dir_ / "planted.lock"));
}

TEST_F(ChildRecordsTest, LockIsExclusiveAcrossProcesses) {
  fs::create_directories(dir_);
  const fs::path lock = dir_ / "daemon.lock";
  ASSERT_EQ(lock_for_process_life(lock).value(), true);
  // Another process (a shell with flock(1) would do; fork keeps this test self-contained).
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto again = lock_for_process_life(lock);
    ::_exit(again && !*again ? 0 : 1);
  }
  int status = -1;
  // waitpid collects the forked child so the exit code can be checked; a normal exit with status 0
  // is the only passing result.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace velloquin::platform
