/*
 * Tests the name recognizers with a table of names and checks the start-up clean-up end to end.
 * The fixture builds a temporary work directory with tasks, processes and a nested cache, plus a
 * state directory. It then checks that only the daemon's names are removed, that a folder replaced
 * by a link is refused with everything behind it kept, and that the record key survives restarts
 * but is replaced when spoilt.
 */
#include "daemon/leftovers.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "daemon/config.hpp"

namespace velloquin::daemon {
namespace {

namespace fs = std::filesystem;

TEST(LeftoverNames, OnlyWhatTheDaemonMakesIsItsOwn) {
  // Sixty-four 'a' characters are valid lowercase hex, standing as a digest.
  const std::string digest(64, 'a');
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    bool (*ours)(std::string_view);
    std::string name;
    bool expected;
  };
  // The false cases cover an empty task id, a missing attempt number, a non-digit attempt, non-hex
  // 'g' digits, a digest without its uuid, and a trash name with no number.
  const Case cases[] = {
      {is_workspace_name, "job-1-task-2-attempt-1", true},
      {is_workspace_name, "t-attempt-12", true},
      {is_workspace_name, "my-notes.txt", false},
      {is_workspace_name, "-attempt-1", false},
      {is_workspace_name, "t-attempt-", false},
      {is_workspace_name, "t-attempt-1x", false},
      {is_partial_download_name, digest + "." + uuid + ".part", true},
      {is_partial_download_name, "thesis.part", false},
      {is_partial_download_name, digest + ".part", false},
      {is_partial_download_name, std::string(64, 'g') + "." + uuid + ".part", false},
      {is_trash_entry_name, uuid + "-0", true},
      {is_trash_entry_name, uuid + "-", false},
      {is_trash_entry_name, "photos", false},
  };
  // The name is printed on failure, so a bad row is easy to find.
  for (const Case& c : cases) EXPECT_EQ(c.ours(c.name), c.expected) << c.name;
}

class CleanLeftoversTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vq-leftovers-" +
             std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    config_.work_dir = root_ / "work";
    // The cache lies inside the work directory but is swept apart from tasks.
    config_.cache_dir = root_ / "work" / "cache";
    config_.state_dir = root_ / "state";
    config_.worker_id = "worker-test";
    // All four folders exist, so each step of the clean-up finds its folder present.
    for (const auto& d : {config_.work_dir / "tasks", config_.work_dir / "processes",
                          config_.cache_dir, config_.state_dir}) {
      fs::create_directories(d);
    }
  }
  void TearDown() override { fs::remove_all(root_); }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  fs::path root_;
  DaemonConfig config_;
};

TEST_F(CleanLeftoversTest, RemovesWhatTheDaemonMadeAndKeepsTheOwnersFiles) {
  const fs::path tasks = config_.work_dir / "tasks";
  const std::string partial = std::string(64, 'b') + ".0f8fad5b-d9cb-469f-a165-70867728950e.part";
  // The workspace holds nested content, so the removal must take a whole tree.
  fs::create_directories(tasks / "t1-attempt-1" / "outputs");
  touch(tasks / "t1-attempt-1" / "outputs" / "out.bin");
  touch(tasks / "my-notes.txt");
  // A file that is not a record survives in the processes folder and is only named in the warning.
  touch(config_.work_dir / "processes" / "README.txt");
  touch(config_.cache_dir / "thesis.part");
  touch(config_.cache_dir / partial);
  // With no container runtime, the container step is skipped.
  ASSERT_TRUE(clean_leftovers(config_, std::nullopt, "key"));
  EXPECT_FALSE(fs::exists(tasks / "t1-attempt-1"));
  EXPECT_FALSE(fs::exists(config_.cache_dir / partial));
  EXPECT_TRUE(fs::exists(tasks / "my-notes.txt"));
  EXPECT_TRUE(fs::exists(config_.work_dir / "processes" / "README.txt"));
  EXPECT_TRUE(fs::exists(config_.cache_dir / "thesis.part"));
}

TEST_F(CleanLeftoversTest, AFolderReplacedByALinkIsRefusedAndWhatItLeadsToKept) {
#if defined(_WIN32)
  GTEST_SKIP() << "links made under wine are not links Windows would see";
#else
  const fs::path owners = root_ / "owners-photos";
  fs::create_directories(owners / "t9-attempt-1");
  touch(owners / "t9-attempt-1" / "holiday.jpg");
  // A file in the link's target stands in the processes folder's place and must survive.
  touch(owners / "1234.group");
  for (const char* folder : {"tasks", "processes"}) {
    fs::remove_all(config_.work_dir / folder);
    // Each folder in turn is replaced by a link to the owner's folder.
    fs::create_directory_symlink(owners, config_.work_dir / folder);
    auto cleaned = clean_leftovers(config_, std::nullopt, "key");
    ASSERT_FALSE(cleaned) << folder;
    EXPECT_NE(cleaned.error().chain().find("symbolic link"), std::string::npos)
        << cleaned.error().chain();
    EXPECT_TRUE(fs::exists(owners / "t9-attempt-1" / "holiday.jpg")) << folder;
    EXPECT_TRUE(fs::exists(owners / "1234.group")) << folder;
    // fs::remove deletes the link itself, not its target. The real folder is then restored for the
    // next round.
    fs::remove(config_.work_dir / folder);
    fs::create_directories(config_.work_dir / folder);
  }
#endif
}

TEST_F(CleanLeftoversTest, TheRecordKeyIsKeptAcrossStarts) {
  auto first = load_or_create_record_key(config_.state_dir);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(load_or_create_record_key(config_.state_dir).value(), *first);
  // "spoilt" is not 64 hex characters, so the next load must make a new key.
  std::ofstream(config_.state_dir / "records.key") << "spoilt";
  auto replaced = load_or_create_record_key(config_.state_dir);
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, *first);
  EXPECT_EQ(replaced->size(), 64u);
}

}  // namespace
}  // namespace velloquin::daemon
