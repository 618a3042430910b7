// Confined lookups on a real directory tree, with the kernel's resolver and the component walk.
#include "wasm/wasi/sandbox.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

namespace velloquin::wasm::wasi::sandbox {
namespace {

namespace fs = std::filesystem;

// A temporary folder holding "root" (the confined tree) and "outside" beside it.
class Tree {
 public:
  Tree() {
    char pattern[] = "/tmp/velloquin-sandbox-XXXXXX";
    base_ = ::mkdtemp(pattern);
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    fs::create_directories(base_ / "outside");
    write(root_ / "file.txt", "inside");
    write(root_ / "sub" / "inner.txt", "inner");
    write(base_ / "outside" / "secret", "OUTSIDE");
    fs::create_directory_symlink("sub", root_ / "link_sub");
    fs::create_directory_symlink("../outside", root_ / "link_up");
    fs::create_directory_symlink(base_ / "outside", root_ / "link_abs");
    fs::create_directory_symlink("/", root_ / "link_root");
    fs::create_symlink("chain2", root_ / "chain1");
    fs::create_symlink("link_sub", root_ / "chain2");
    fs::create_symlink("loop2", root_ / "loop1");
    fs::create_symlink("loop1", root_ / "loop2");
    fs::create_symlink("sub/../../outside/secret", root_ / "link_up_file");
    dir_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~Tree() {
    ::close(dir_);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  int dir() const { return dir_; }
  const fs::path& root() const { return root_; }

 private:
  fs::path base_;
  fs::path root_;
  int dir_ = -1;
};

// What an opened descriptor reads, up to 64 bytes.
std::string contents(int fd) {
  char buf[64];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

struct OpenCase {
  std::string_view name;
  std::string_view path;
  bool follow = true;
  int error = 0;                  // expected errno; 0: opens
  std::string_view content = {};  // what the opened file reads
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.path; }

const OpenCase kOpenCases[] = {
    {"PlainFile", "file.txt", true, 0, "inside"},
    {"Nested", "sub/inner.txt", true, 0, "inner"},
    {"ThroughSymlinkInside", "link_sub/inner.txt", true, 0, "inner"},
    {"ThroughSymlinkChain", "chain1/inner.txt", true, 0, "inner"},
    {"DotDotStayingInside", "sub/../sub/./inner.txt", true, 0, "inner"},
    {"DotDotAboveRoot", "../outside/secret", true, EXDEV},
    {"DotDotAboveRootFromSub", "sub/../../outside/secret", true, EXDEV},
    {"JustDotDot", "..", true, EXDEV},
    {"Absolute", "/etc/passwd", true, EXDEV},
    {"SymlinkUp", "link_up/secret", true, EXDEV},
    {"SymlinkAbsolute", "link_abs/secret", true, EXDEV},
    {"SymlinkToSlash", "link_root/etc/passwd", true, EXDEV},
    {"LastComponentSymlinkOut", "link_up_file", true, EXDEV},
    {"LastComponentSymlinkNotFollowed", "link_up_file", false, ELOOP},
    {"SymlinkLoop", "loop1/x", true, ELOOP},
    {"Empty", "", true, ENOENT},
    {"Missing", "missing/x", true, ENOENT},
    {"ThroughAFile", "file.txt/x", true, ENOTDIR},
};

class OpenBeneath : public testing::TestWithParam<std::tuple<Resolver, OpenCase>> {};

TEST_P(OpenBeneath, OpensInsideOrRefuses) {
  const auto& [resolver, c] = GetParam();
  Tree tree;
  int fd = open_beneath(resolver, tree.dir(), c.path, O_RDONLY, 0, c.follow);
  if (c.error == 0) {
    ASSERT_GE(fd, 0) << std::strerror(-fd);
    UniqueFd owned(fd);
    EXPECT_EQ(contents(fd), c.content);
  } else {
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(-fd, c.error) << "got " << (fd >= 0 ? "a descriptor" : std::strerror(-fd));
  }
}

INSTANTIATE_TEST_SUITE_P(Sandbox, OpenBeneath,
                         testing::Combine(testing::Values(Resolver::kOpenat2,
                                                          Resolver::kComponentwise),
                                          testing::ValuesIn(kOpenCases)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param) == Resolver::kOpenat2
                                                  ? "Openat2_"
                                                  : "Componentwise_") +
                                  std::string(std::get<1>(p.param).name);
                         });

class Confined : public testing::TestWithParam<Resolver> {};

TEST_P(Confined, ParentOfDotDotIsTheDirectoryItself) {
  Tree tree;
  Parent p;
  ASSERT_EQ(open_parent(GetParam(), tree.dir(), "sub/..", p), 0);
  EXPECT_EQ(p.name, ".");
  struct stat got {
  }, root{};
  ASSERT_EQ(::fstatat(p.dir.get(), p.name.c_str(), &got, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::stat(tree.root().c_str(), &root), 0);
  EXPECT_EQ(got.st_ino, root.st_ino) << "must name the root, not what lies above it";
  EXPECT_EQ(open_parent(GetParam(), tree.dir(), "..", p), EXDEV);
  EXPECT_EQ(open_parent(GetParam(), tree.dir(), "link_up/secret", p), EXDEV);
  EXPECT_EQ(open_parent(GetParam(), tree.dir(), "/etc/passwd", p), EXDEV);
}

TEST_P(Confined, FinalSymlinksAreFollowedOnlyWhileInside) {
  Tree tree;
  Parent p;
  ASSERT_EQ(open_final(GetParam(), tree.dir(), "chain1", p), 0);
  EXPECT_EQ(p.name, "sub") << "chain1 -> chain2 -> link_sub -> sub";
  ASSERT_EQ(open_final(GetParam(), tree.dir(), "link_sub/../chain1", p), 0);
  EXPECT_EQ(p.name, "sub");
  EXPECT_EQ(open_final(GetParam(), tree.dir(), "link_up_file", p), EXDEV);
  EXPECT_EQ(open_final(GetParam(), tree.dir(), "link_root", p), EXDEV);
  EXPECT_EQ(open_final(GetParam(), tree.dir(), "loop1", p), ELOOP);
}

// A host thread keeps swapping "flip" between a directory holding the inside secret and a
// symlink to the outside folder, while lookups go through it. Whatever the interleaving, no
// lookup may land outside.
TEST_P(Confined, SymlinkSwappedInDuringLookupsNeverLeadsOut) {
  Tree tree;
  fs::create_directory(tree.root() / "flip");
  Tree::write(tree.root() / "flip" / "secret", "inside");
  fs::create_directory_symlink("../outside", tree.root() / "flip_alt");
  std::atomic<bool> stop{false};
  std::atomic<long> flips{0};
  std::thread flipper([&] {
    while (!stop.load()) {
      if (::renameat2(tree.dir(), "flip", tree.dir(), "flip_alt", RENAME_EXCHANGE) == 0) ++flips;
    }
  });
  while (flips.load() < 100) std::this_thread::yield();  // racing before the first lookup
  long inside = 0, outside = 0, refused = 0;
  for (int i = 0; i < 20'000; ++i) {
    int fd = open_beneath(GetParam(), tree.dir(), "flip/secret", O_RDONLY, 0, true);
    if (fd < 0) {
      ++refused;
      continue;
    }
    UniqueFd owned(fd);
    (contents(fd) == "OUTSIDE" ? outside : inside)++;
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(outside, 0) << inside << " inside, " << refused << " refused";
  EXPECT_EQ(inside + refused, 20'000);
}

INSTANTIATE_TEST_SUITE_P(Sandbox, Confined,
                         testing::Values(Resolver::kOpenat2, Resolver::kComponentwise),
                         [](const auto& p) {
                           return p.param == Resolver::kOpenat2 ? "Openat2" : "Componentwise";
                         });

struct SymlinkCase {
  std::string_view target;
  bool confined;
};

void PrintTo(const SymlinkCase& c, std::ostream* os) { *os << "-> " << c.target; }

class SymlinkTarget : public testing::TestWithParam<SymlinkCase> {};

// Confined wherever the link is moved: relative and without "..", even where ".." would only
// undo a step down (that step may be a link to ".").
TEST_P(SymlinkTarget, ConfinedOnlyWhenRelativeAndNeverClimbing) {
  const SymlinkCase& c = GetParam();
  EXPECT_EQ(symlink_target_confined(c.target), c.confined);
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, SymlinkTarget,
    testing::Values(SymlinkCase{"file.txt", true}, SymlinkCase{"a/b/c.txt", true},
                    SymlinkCase{"./a/./b/", true}, SymlinkCase{".", true},
                    SymlinkCase{"..data", true}, SymlinkCase{"../file.txt", false},
                    SymlinkCase{"..", false}, SymlinkCase{"a/../b", false},
                    SymlinkCase{"dot/../etc", false}, SymlinkCase{"a/b/..", false},
                    SymlinkCase{"/", false}, SymlinkCase{"/tmp/x", false}, SymlinkCase{"", false}));

}  // namespace
}  // namespace velloquin::wasm::wasi::sandbox
