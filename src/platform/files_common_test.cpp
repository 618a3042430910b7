// What the file helpers promise on every system, run on Linux and under wine alike.
#include <chrono>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.hpp"

namespace velloquin::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Each test gets its own folder under the system temp directory. The name joins a steady-clock
// count and the test's name, so repeated or parallel runs never share a tree.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vq-files-common-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_);
  }
  // remove_tree goes first because it restores the rights on read-only entries that some tests
  // plant. The non-throwing fs::remove_all then clears whatever is left without failing the
  // teardown.
  void TearDown() override {
    (void)remove_tree(root_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Missing parent folders are made first. Binary mode keeps the bytes exact on Windows, where
  // text mode would rewrite line ends.
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path root_;
};

// Reads `f.size` bytes from offset 0. A failed read is recorded as a test failure and gives back
// an empty string; otherwise the buffer is cut to the count actually read.
std::string read_all(const OpenedFile& f) {
  std::string data(f.size, '\0');
  auto n = read_at(f.fd.get(), 0, data.data(), data.size());
  EXPECT_TRUE(n) << n.error().chain();
  data.resize(n ? *n : 0);
  return data;
}

// The file starts with old content, which create_for_writing must empty. After "def" at 3, "abc"
// at 0 and "xy" at 8, the file is "abcdef", two zero bytes, then "xy": 10 bytes. Reading 16 from
// offset 1 therefore returns 9.
TEST_F(Files, WritesTruncatesAndReadsAtOffsets) {
  const fs::path p = root_ / "data.part";
  write(p, "old content that must go");
  {
    auto fd = create_for_writing(p);
    ASSERT_TRUE(fd) << fd.error().chain();
    ASSERT_TRUE(write_at(fd->get(), 3, "def"));
    ASSERT_TRUE(write_at(fd->get(), 0, "abc"));
    // Past the end: the gap reads as zeros.
    ASSERT_TRUE(write_at(fd->get(), 8, "xy"));
    char buf[16] = {};
    auto n = read_at(fd->get(), 1, buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().chain();
    EXPECT_EQ(std::string(buf, *n), std::string("bcdef\0\0xy", 9));
    // Cutting to 2 leaves "ab", so a read from offset 5 lies past the end.
    ASSERT_TRUE(truncate_file(fd->get(), 2));
    n = read_at(fd->get(), 0, buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "ab");
    // At or past the end a read gives nothing, without an error.
    n = read_at(fd->get(), 5, buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  }
  // The inner scope has closed the writer's descriptor, so reopening by name must see the
  // truncated size of 2.
  auto opened = open_for_reading(p);
  ASSERT_TRUE(opened) << opened.error().chain();
  EXPECT_EQ(opened->size, 2u);
  EXPECT_EQ(read_all(*opened), "ab");

  auto free = free_bytes(root_);
  ASSERT_TRUE(free) << free.error().chain();
  EXPECT_GT(*free, 0u);
}

// Each failure must carry the portable std::errc code on every system, not only a system-specific
// number. The message must name the path. An invalid descriptor must fail both reads and writes.
TEST_F(Files, FailuresKeepTheirPortableCode) {
  auto missing = open_for_reading(root_ / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_THAT(missing.error().message(), HasSubstr("none"));
  auto nowhere = create_for_writing(root_ / "no-such-dir" / "f");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(free_bytes(root_ / "no-such-dir"));
  char c = 0;
  EXPECT_FALSE(read_at(-1, 0, &c, 1));
  EXPECT_FALSE(write_at(-1, 0, "x"));
}

// Everything sits below `ws`, while host.txt sits beside it. Each relative path maps either to the
// content read or to a part of the expected error.
TEST_F(Files, OpensOnlyAPlainRegularFileBelowTheRoot) {
  write(root_ / "host.txt", "host secret");
  write(root_ / "ws" / "outputs" / "real.txt", "task output");
  fs::create_directories(root_ / "ws" / "outputs" / "dir");
  const fs::path ws = root_ / "ws";
  struct Case {
    const char* relative;
    const char* found;  // the content, or a part of the error
    bool opens;
  };
  // A doubled separator is accepted because path iteration yields no extra component for it. "."
  // and ".." are refused anywhere in the path, before anything is opened. An empty path names no
  // file at all.
  const Case cases[] = {
      {"outputs/real.txt", "task output", true},
      {"outputs//real.txt", "task output", true},
      {"outputs/dir", "outputs/dir is a directory, not a regular file", false},
      {"outputs/real.txt/x", "outputs/real.txt is a regular file, not a directory", false},
      {"outputs/../../host.txt", "is not a plain path", false},
      {"./outputs/real.txt", "is not a plain path", false},
      {"outputs/none", "failed to open outputs/none", false},
      {"", "no file named below", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    auto f = open_regular_beneath(ws, c.relative);
    if (c.opens) {
      ASSERT_TRUE(f) << f.error().chain();
      EXPECT_EQ(read_all(*f), c.found);
    } else {
      // On an unexpected success the content that was opened is printed, which shows where the
      // path escaped.
      ASSERT_FALSE(f) << "opened " << read_all(*f);
      EXPECT_THAT(f.error().message(), HasSubstr(c.found));
    }
  }
}

// Every case plants into the same `tree` folder, which must be gone afterwards. The count must
// exceed 1, because at least the folder and one entry below it go.
TEST_F(Files, RemovesATreeWithReadOnlyEntriesButNotWhatItsLinksShare) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& tree)> plant;
  };
  const fs::path cached = root_ / "cache" / "digest";
  write(cached, "cached input");
  const Case cases[] = {
      {"plain files and folders",
       [](const fs::path& t) {
         write(t / "a.txt", "a");
         write(t / "sub" / "deeper" / "b.txt", "b");
       }},
      {"read-only file",
       [](const fs::path& t) {
         write(t / "ro.txt", "r");
         fs::permissions(t / "ro.txt", fs::perms::owner_read, fs::perm_options::replace);
       }},
      {"read-only folder",
       [](const fs::path& t) {
         write(t / "locked" / "inner.txt", "i");
         fs::permissions(t / "locked" / "inner.txt", fs::perms::owner_read,
                         fs::perm_options::replace);
         // The folder keeps read and search but loses write, so its entries cannot be unlinked
         // until the owner's write right is restored.
         fs::permissions(t / "locked", fs::perms::owner_read | fs::perms::owner_exec,
                         fs::perm_options::replace);
       }},
      {"hard-linked input",
       [&cached](const fs::path& t) {
         fs::create_directories(t / "input");
         fs::create_hard_link(cached, t / "input" / "data.bin");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tree = root_ / "tree";
    c.plant(tree);
    auto removed = remove_tree(tree);
    ASSERT_TRUE(removed) << removed.error().chain();
    EXPECT_GT(*removed, 1u);
    EXPECT_FALSE(fs::exists(tree));
  }
  // The cached copy is intact after all four trees went, so removing a hard link never touched the
  // shared data.
  EXPECT_EQ(read(cached), "cached input");
  // A path that was never made is a count of 0, not an error.
  auto nothing = remove_tree(root_ / "never-made");
  ASSERT_TRUE(nothing) << nothing.error().chain();
  EXPECT_EQ(*nothing, 0u);
}

// The link count rises from 1 to 2 once a second name exists. The time is compared with the system
// clock's epoch, and a folder or a missing path gives no facts.
TEST_F(Files, FactsTellALinkedFileAndItsAgeButNothingElse) {
  const fs::path cached = root_ / "cache" / "digest";
  write(cached, "12345");
  auto alone = regular_file_facts(cached);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->size, 5u);
  EXPECT_EQ(alone->links, 1u);
  // Within a day of now: the epoch is 1970 on every system.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  EXPECT_LT(std::chrono::abs(now - alone->modified), std::chrono::hours(24));

  fs::create_directories(root_ / "input");
  fs::create_hard_link(cached, root_ / "input" / "data.bin");
  auto linked = regular_file_facts(cached);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->links, 2u);

  // An older file sorts first.
  write(root_ / "cache" / "older", "x");
  // The older file is backdated a full hour, so the order does not depend on the clock's
  // resolution.
  fs::last_write_time(root_ / "cache" / "older",
                      fs::last_write_time(cached) - std::chrono::hours(1));
  auto older = regular_file_facts(root_ / "cache" / "older");
  ASSERT_TRUE(older);
  EXPECT_LT(older->modified, linked->modified);

  EXPECT_FALSE(regular_file_facts(root_ / "cache"));
  EXPECT_FALSE(regular_file_facts(root_ / "none"));
}

}  // namespace
}  // namespace velloquin::platform
