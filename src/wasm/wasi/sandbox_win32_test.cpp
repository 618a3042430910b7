// Windows lookups on a real directory tree (run under wine in CI): what a guest path reaches,
// and what it must never reach.
#include "wasm/wasi/sandbox_win32.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "wasm/wasi/context.hpp"

namespace velloquin::wasm::wasi::sandbox_win32 {
namespace {

namespace fs = std::filesystem;

// A temporary folder holding "root" (the tree lookups start from) and "outside" beside it.
class Tree {
 public:
  Tree() {
    base_ =
        fs::temp_directory_path() / ("velloquin-lookup-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(base_);
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    fs::create_directories(base_ / "outside");
    write(root_ / "file.txt", "inside");
    write(root_ / "sub" / "inner.txt", "inner");
    write(base_ / "outside" / "secret", "OUTSIDE");
    EXPECT_EQ(open_root(root_.wstring(), root_handle_), kSuccess);
  }
  ~Tree() {
    root_handle_ = UniqueHandle();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  const fs::path& root() const { return root_; }
  const fs::path& base() const { return base_; }
  HANDLE handle() const { return root_handle_.get(); }

 private:
  fs::path base_;
  fs::path root_;
  UniqueHandle root_handle_;
};

std::string read_all(HANDLE h) {
  std::string out;
  char buf[256];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

struct Lookup {
  const char* name;
  const char* path;
  std::uint32_t errno_;
  const char* contents;  // what the opened file holds, when it is one
};

class Lookups : public testing::TestWithParam<Lookup> {};

TEST_P(Lookups, ReachOnlyTheTree) {
  Tree tree;
  const Lookup& c = GetParam();
  UniqueHandle h;
  ASSERT_EQ(open_beneath(tree.handle(), c.path, OpenRequest{}, h), c.errno_) << c.path;
  if (c.errno_ == kSuccess) {
    ASSERT_TRUE(h.valid());
    if (c.contents != nullptr) {
      EXPECT_EQ(read_all(h.get()), c.contents);
    }
  }
}

const Lookup kLookups[] = {
    {"File", "file.txt", kSuccess, "inside"},
    {"Nested", "sub/inner.txt", kSuccess, "inner"},
    {"DownAndUp", "sub/../file.txt", kSuccess, "inside"},
    {"DotsOnTheWay", "./sub/./inner.txt", kSuccess, "inner"},
    {"CaseInsensitiveAsOnWindows", "SUB/Inner.TXT", kSuccess, "inner"},
    {"RootItself", ".", kSuccess, nullptr},
    {"DirectoryWithSlash", "sub/", kSuccess, nullptr},
    {"Missing", "missing", kNoent, nullptr},
    {"MissingOnTheWay", "missing/x", kNoent, nullptr},
    {"FileAsDirectory", "file.txt/x", kNotdir, nullptr},
    {"FileWithSlash", "file.txt/", kNotdir, nullptr},
    {"Empty", "", kNoent, nullptr},
    {"ParentOfRoot", "..", kNotcapable, nullptr},
    {"Climb", "../outside/secret", kNotcapable, nullptr},
    {"ClimbThroughSub", "sub/../../outside/secret", kNotcapable, nullptr},
    {"Absolute", "/file.txt", kNotcapable, nullptr},
    {"DriveLetter", "C:/windows/win.ini", kNotcapable, nullptr},
    {"DriveRelative", "C:file.txt", kNotcapable, nullptr},
    {"UncForm", "//localhost/c$/windows", kNotcapable, nullptr},
    {"DeviceForm", "//./C:/windows", kNotcapable, nullptr},
    {"BackslashClimb", "sub\\..\\..\\outside\\secret", kNotcapable, nullptr},
    {"Stream", "file.txt:hidden", kNotcapable, nullptr},
    {"DefaultStream", "file.txt::$DATA", kNotcapable, nullptr},
    {"NulDevice", "NUL", kNotcapable, nullptr},
    {"ConWithExtension", "sub/con.txt", kNotcapable, nullptr},
    {"Com1", "com1", kNotcapable, nullptr},
    {"TrailingDot", "file.txt.", kInval, nullptr},
    {"TrailingSpace", "file.txt ", kInval, nullptr},
    {"NotUtf8", "\xFF\xFE", kIlseq, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, Lookups, testing::ValuesIn(kLookups),
                         [](const auto& p) { return std::string(p.param.name); });

// Creating goes to the tree, and a refused path creates nothing anywhere.
TEST(WindowsCreate, CreatesBeneathTheRootOnly) {
  Tree tree;
  OpenRequest create;
  create.access = FILE_GENERIC_WRITE;
  create.disposition = 2;  // FILE_CREATE
  UniqueHandle h;
  ASSERT_EQ(open_beneath(tree.handle(), "sub/new.txt", create, h), kSuccess);
  EXPECT_TRUE(fs::is_regular_file(tree.root() / "sub" / "new.txt"));
  EXPECT_EQ(open_beneath(tree.handle(), "sub/new.txt", create, h), kExist);
  for (const char* path : {"../escaped.txt", "sub/../../escaped.txt", "escaped.txt:s", "NUL.txt"}) {
    EXPECT_NE(open_beneath(tree.handle(), path, create, h), kSuccess) << path;
  }
  EXPECT_FALSE(fs::exists(tree.base() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(tree.root() / "escaped.txt"));
  OpenRequest mkdir = create;
  mkdir.directory = true;
  ASSERT_EQ(open_beneath(tree.handle(), "made", mkdir, h), kSuccess);
  EXPECT_TRUE(fs::is_directory(tree.root() / "made"));
}

// A short name the system made up for a long one opens that long-named entry: refused, while the
// long name itself works. The system's short name is asked for, not guessed.
TEST(WindowsShortNames, AliasOfALongNameIsRefused) {
  Tree tree;
  fs::create_directories(tree.root() / "Long Directory Name");
  Tree::write(tree.root() / "Long Directory Name" / "data.txt", "long");
  wchar_t buffer[MAX_PATH];
  const std::wstring long_path = (tree.root() / "Long Directory Name").wstring();
  const DWORD n = GetShortPathNameW(long_path.c_str(), buffer, MAX_PATH);
  ASSERT_GT(n, 0u);
  const std::string short_name = fs::path(std::wstring(buffer, n)).filename().string();
  ASSERT_NE(short_name, "Long Directory Name") << "the system made no short name";
  UniqueHandle h;
  EXPECT_EQ(open_beneath(tree.handle(), "Long Directory Name/data.txt", OpenRequest{}, h),
            kSuccess);
  EXPECT_EQ(open_beneath(tree.handle(), short_name + "/data.txt", OpenRequest{}, h), kNotcapable)
      << short_name;
  EXPECT_EQ(open_beneath(tree.handle(), short_name, OpenRequest{}, h), kNotcapable) << short_name;
}

// Links made by the host (see CMakeLists.txt): never traversed, whether they lead out or stay
// inside; the last component may be looked at but not read through. (Wine shows the host's links
// to folders as reparse points, but links to files as plain files, so only the former are here.)
TEST(WindowsReparsePoints, AreOpenedAsThemselvesAndNeverTraversed) {
  UniqueHandle root;
  ASSERT_EQ(open_root(fs::path(VELLOQUIN_LINK_TREE).wstring(), root), kSuccess);
  UniqueHandle h;
  ASSERT_EQ(open_beneath(root.get(), "sub/inner.txt", OpenRequest{}, h), kSuccess);
  for (const char* path : {"link_up/secret", "link_sub/inner.txt", "sub/../link_up/secret"}) {
    EXPECT_EQ(open_beneath(root.get(), path, OpenRequest{}, h), kNotcapable) << path;
  }
  for (const char* path : {"link_up", "link_sub"}) {
    OpenRequest look;
    look.access = FILE_READ_ATTRIBUTES;
    EXPECT_EQ(open_beneath(root.get(), path, look, h), kSuccess) << path;
    // Reading through it would read what it points to: refused.
    EXPECT_EQ(open_beneath(root.get(), path, OpenRequest{}, h), kLoop) << path;
  }
}

}  // namespace
}  // namespace velloquin::wasm::wasi::sandbox_win32
