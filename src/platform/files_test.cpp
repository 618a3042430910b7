#include "platform/files.hpp"

#include <fstream>
#include <functional>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velloquin::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class OpenBeneath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vq-files-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "ws" / "outputs");
    std::ofstream(root_ / "host.txt") << "host secret";
    std::ofstream(root_ / "ws" / "outputs" / "real.txt") << "task output";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path ws() const { return root_ / "ws"; }
  fs::path root_;
};

std::string read_all(const OpenedFile& f) {
  std::string data(f.size, '\0');
  auto n = read_at(f.fd.get(), 0, data.data(), data.size());
  EXPECT_TRUE(n) << n.error().chain();
  data.resize(n ? *n : 0);
  return data;
}

TEST_F(OpenBeneath, OpensARegularFileBelowTheRoot) {
  auto f = open_regular_beneath(ws(), "outputs/real.txt");
  ASSERT_TRUE(f) << f.error().chain();
  EXPECT_EQ(read_all(*f), "task output");
}

TEST_F(OpenBeneath, AHardLinkIsARegularFile) {
  fs::create_hard_link(ws() / "outputs" / "real.txt", ws() / "outputs" / "linked.txt");
  auto f = open_regular_beneath(ws(), "outputs/linked.txt");
  ASSERT_TRUE(f) << f.error().chain();
  EXPECT_EQ(read_all(*f), "task output");
}

TEST_F(OpenBeneath, RefusesEverythingButARegularFileAndNamesIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& ws, const fs::path& host)> plant;
    const char* relative;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"absolute link", [](auto& w, auto& h) { fs::create_symlink(h, w / "outputs/o"); },
       "outputs/o", "outputs/o is a symbolic link, not a regular file"},
      {"climbing link",
       [](auto& w, auto&) { fs::create_symlink("../../host.txt", w / "outputs/o"); }, "outputs/o",
       "outputs/o is a symbolic link, not a regular file"},
      {"link to a file inside",
       [](auto& w, auto&) { fs::create_symlink("real.txt", w / "outputs/o"); }, "outputs/o",
       "outputs/o is a symbolic link, not a regular file"},
      {"link to dot", [](auto& w, auto&) { fs::create_symlink(".", w / "outputs/d"); },
       "outputs/d/real.txt", "outputs/d is a symbolic link, not a directory"},
      {"linked outputs folder",
       [](auto& w, auto& h) {
         fs::remove_all(w / "outputs");
         fs::create_symlink(h.parent_path(), w / "outputs");
       },
       "outputs/host.txt", "outputs is a symbolic link, not a directory"},
      {"directory", [](auto& w, auto&) { fs::create_directory(w / "outputs/o"); }, "outputs/o",
       "outputs/o is a directory, not a regular file"},
      {"fifo", [](auto& w, auto&) { ASSERT_EQ(::mkfifo((w / "outputs/o").c_str(), 0600), 0); },
       "outputs/o", "outputs/o is a FIFO, not a regular file"},
      {"climbing path", [](auto&, auto&) {}, "outputs/../../host.txt", "is not a plain path"},
      {"missing", [](auto&, auto&) {}, "outputs/none", "failed to open outputs/none: No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.plant(ws(), root_ / "host.txt");
    auto f = open_regular_beneath(ws(), c.relative);
    ASSERT_FALSE(f) << "opened " << read_all(*f);
    EXPECT_THAT(f.error().message(), HasSubstr(c.message));
  }
}

TEST_F(OpenBeneath, RemovingAWorkspaceRemovesItsLinksNotWhatTheyNameOnTheHost) {
  fs::create_directories(root_ / "hostdir");
  std::ofstream(root_ / "hostdir" / "keep.txt") << "host";
  fs::create_directory_symlink(root_ / "hostdir", ws() / "outputs" / "dirlink");
  fs::create_symlink(root_ / "host.txt", ws() / "filelink");
  EXPECT_FALSE(regular_file_facts(ws() / "filelink")) << "the link was followed";
  auto removed = remove_tree(ws());
  ASSERT_TRUE(removed) << removed.error().chain();
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws())));
  EXPECT_TRUE(fs::exists(root_ / "hostdir" / "keep.txt"));
  EXPECT_TRUE(fs::exists(root_ / "host.txt"));
}

TEST(FileIo, WritesAndReadsAtOffsets) {
  const fs::path p = fs::temp_directory_path() / ("vq-io-" + std::to_string(::getpid()));
  UniqueFd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_at(fd.get(), 3, "def"));
  ASSERT_TRUE(write_at(fd.get(), 0, "abc"));
  char buf[16] = {};
  auto n = read_at(fd.get(), 1, buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "bcdef");
  EXPECT_TRUE(free_bytes(p.parent_path()));
  fs::remove(p);
}

}  // namespace
}  // namespace velloquin::platform
