#include "daemon/trash.hpp"

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velloquin::daemon {
namespace {

namespace fs = std::filesystem;

// Stands in for a file system where some folders cannot go yet (another name of a file in them
// is still open) and the rest go at the first attempt.
struct FakeDisk {
  std::mutex mutex;
  std::set<std::string> stuck;
  std::map<std::string, int> attempts;
  std::multiset<std::string> removed;

  Trash::Remove remover() {
    return [this](const fs::path& p) {
      const std::lock_guard lock(mutex);
      ++attempts[p.string()];
      if (stuck.contains(p.string())) return false;
      removed.insert(p.string());
      return true;
    };
  }
};

TEST(Trash, WhatStayedIsRemovedByALaterDeletion) {
  FakeDisk disk;
  Trash trash(disk.remover());
  disk.stuck = {"a"};
  trash.empty("a");
  EXPECT_EQ(trash.left_behind(), 1u);
  trash.empty("b");  // "a" is still held: tried again, kept
  EXPECT_EQ(trash.left_behind(), 1u);
  EXPECT_EQ(disk.attempts["a"], 2);

  disk.stuck.clear();
  trash.empty("c");
  EXPECT_EQ(trash.left_behind(), 0u);
  EXPECT_EQ(disk.removed, (std::multiset<std::string>{"a", "b", "c"}));
}

// Entries that stay cost each deletion at most a few attempts, and all are tried in turn.
TEST(Trash, RetriesAFewEachTime) {
  FakeDisk disk;
  Trash trash(disk.remover());
  for (int i = 0; i < 10; ++i) disk.stuck.insert("old" + std::to_string(i));
  for (const std::string& name : std::set<std::string>(disk.stuck)) trash.empty(name);
  ASSERT_EQ(trash.left_behind(), 10u);
  disk.attempts.clear();

  trash.empty("new");
  std::size_t tried = 0;
  for (const auto& [name, n] : disk.attempts) tried += name.starts_with("old") ? n : 0;
  EXPECT_EQ(tried, Trash::kRetriesPerCall);
  EXPECT_EQ(trash.left_behind(), 10u);

  disk.stuck.clear();
  trash.empty("next");
  EXPECT_EQ(trash.left_behind(), 10u - Trash::kRetriesPerCall);
  for (int i = 0; i < 2; ++i) trash.empty("flush" + std::to_string(i));
  EXPECT_EQ(trash.left_behind(), 0u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(disk.removed.count("old" + std::to_string(i)), 1u) << i;
}

// Deletions from many threads at once: every entry is removed exactly once, none is lost.
TEST(Trash, ConcurrentDeletionsLoseNothing) {
  FakeDisk disk;
  std::atomic<bool> release{false};
  Trash trash([&disk, &release, inner = disk.remover()](const fs::path& p) {
    // Every entry stays at its first attempt until the release.
    if (!release.load()) {
      const std::lock_guard lock(disk.mutex);
      if (disk.attempts[p.string()]++ == 0) return false;
    }
    return inner(p);
  });
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&trash, t] {
      for (int i = 0; i < kEach; ++i) trash.empty(std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  release = true;
  for (int i = 0; trash.left_behind() > 0 && i < kThreads * kEach; ++i) {
    trash.empty("flush" + std::to_string(i));
  }
  EXPECT_EQ(trash.left_behind(), 0u);
  std::set<std::string> unique(disk.removed.begin(), disk.removed.end());
  EXPECT_EQ(unique.size(), disk.removed.size()) << "an entry was removed twice";
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(disk.removed.count(std::to_string(t) + "-" + std::to_string(i)), 1u);
    }
  }
}

}  // namespace
}  // namespace velloquin::daemon
