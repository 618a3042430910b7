// The Windows-only sides of the file helpers, under wine: names that mean something else to the
// Win32 path parser, read-only entries, links, and the codes a full disk is known by.
#include <chrono>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/win32.hpp"

namespace velloquin::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class WinFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vq-files-win-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(root_ / "ws" / "outputs");
    fs::create_directories(root_ / "host");
    std::ofstream(root_ / "host" / "secret.txt") << "host secret";
  }
  void TearDown() override { (void)remove_tree(root_); }

  // Writes a file through the verbatim path, so the name is taken as it is.
  static void write_exact(const fs::path& p, const std::string& text) {
    win32::Handle h(::CreateFileW(win32::verbatim_path(p.wstring()).c_str(), GENERIC_WRITE, 0,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(h) << win32::system_message(::GetLastError());
    DWORD put = 0;
    ASSERT_TRUE(::WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &put, nullptr));
  }
  fs::path root_;
};

TEST_F(WinFiles, NamesTheParserWouldTurnIntoDevicesAreTheTasksOwnFiles) {
  struct Case {
    const wchar_t* name;
  };
  const Case cases[] = {{L"NUL"}, {L"con.txt"}, {L"COM1"}, {L"trailing."}, {L"space "}};
  for (const Case& c : cases) {
    const std::string shown = win32::narrow(c.name);
    SCOPED_TRACE(shown);
    write_exact(root_ / "ws" / "outputs" / c.name, "output named " + shown);
    auto f = open_regular_beneath(root_ / "ws", fs::path(L"outputs") / c.name);
    ASSERT_TRUE(f) << f.error().chain();
    std::string data(f->size, '\0');
    auto n = read_at(f->fd.get(), 0, data.data(), data.size());
    ASSERT_TRUE(n) << n.error().chain();
    EXPECT_EQ(data, "output named " + shown);
  }
}

TEST_F(WinFiles, RefusesDrivesStreamsAndLinks) {
  std::ofstream(root_ / "ws" / "outputs" / "real.txt") << "task output";
  struct Case {
    fs::path relative;
    const char* message;
  };
  const fs::path host = root_ / "host" / "secret.txt";
  const Case cases[] = {
      {"outputs/real.txt:hidden", "is not a plain path"},
      {"outputs/real.txt::$DATA", "is not a plain path"},
      {"C:outputs/real.txt", "is not a plain path"},
      {host, "is not a plain path"},
      {R"(\\?\C:\windows\win.ini)", "is not a plain path"},
      {R"(\\.\NUL)", "is not a plain path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative.string());
    auto f = open_regular_beneath(root_ / "ws", c.relative);
    ASSERT_FALSE(f);
    EXPECT_THAT(f.error().message(), HasSubstr(c.message));
  }
  // A link planted by the task: wine makes symbolic links only where the host allows them, so
  // this part runs where it can be set up.
  if (::CreateSymbolicLinkW((root_ / "ws" / "outputs" / "o").wstring().c_str(),
                            host.wstring().c_str(), 0)) {
    auto f = open_regular_beneath(root_ / "ws", "outputs/o");
    EXPECT_FALSE(f) << "a link was followed to a host file";
  }
}

TEST_F(WinFiles, AReadOnlyFileThatRefusesDeletionIsRemovedWithItsTree) {
  const fs::path tree = root_ / "ws";
  std::ofstream(tree / "outputs" / "ro.txt") << "r";
  ASSERT_TRUE(::SetFileAttributesW((tree / "outputs" / "ro.txt").wstring().c_str(),
                                   FILE_ATTRIBUTE_READONLY));
  // What std::filesystem and DeleteFileW alone make of it.
  EXPECT_FALSE(::DeleteFileW((tree / "outputs" / "ro.txt").wstring().c_str()));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  auto removed = remove_tree(tree);
  ASSERT_TRUE(removed) << removed.error().chain();
  EXPECT_EQ(*removed, 3u);  // the file, outputs, ws
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(root_ / "host" / "secret.txt"));
}

TEST_F(WinFiles, ALinkInATreeIsRemovedWithoutTouchingWhatItPointsTo) {
  const fs::path link = root_ / "ws" / "outputs" / "to-host";
  if (!::CreateSymbolicLinkW(link.wstring().c_str(), (root_ / "host").wstring().c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    GTEST_SKIP() << "no directory symbolic links here: " << win32::system_message(::GetLastError());
  }
  auto removed = remove_tree(root_ / "ws");
  ASSERT_TRUE(removed) << removed.error().chain();
  EXPECT_FALSE(fs::exists(root_ / "ws"));
  EXPECT_TRUE(fs::exists(root_ / "host" / "secret.txt"));
}

// A task's input is a link to the cache's file, and another task's clean-up may be deleting its
// own link to that file at the same moment: both names are one file, so the reader must share
// deletion (a plain stream's open is refused then), and the deletion must share reading.
TEST_F(WinFiles, ALinkIsReadWhileAnotherNameOfItsFileIsBeingRemoved) {
  const fs::path cached = root_ / "host" / "secret.txt";
  const fs::path other = root_ / "ws" / "inputs" / "secret.txt";
  fs::create_directories(other.parent_path());
  fs::create_hard_link(cached, other);
  // What a removal holds while it deletes `other`.
  win32::Handle remover(::CreateFileW(other.wstring().c_str(), DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(remover) << win32::system_message(::GetLastError());
  EXPECT_FALSE(std::ifstream(cached).is_open()) << "the C runtime's open now shares deletion";
  FILE_DISPOSITION_INFO dispose{};
  dispose.DeleteFile = TRUE;
  ASSERT_TRUE(
      ::SetFileInformationByHandle(remover.get(), FileDispositionInfo, &dispose, sizeof dispose));

  auto f = open_for_reading(cached);
  ASSERT_TRUE(f) << f.error().chain();
  std::string data(f->size, '\0');
  auto n = read_at(f->fd.get(), 0, data.data(), data.size());
  ASSERT_TRUE(n) << n.error().chain();
  EXPECT_EQ(data, "host secret");

  f->fd = UniqueFd();
  remover = win32::Handle();
  EXPECT_FALSE(fs::exists(other));

  // And the other way round: deleting a name goes through while the file is open for reading
  // through another (the name itself may stay until the reader closes the file).
  fs::create_hard_link(cached, other);
  f = open_for_reading(cached);
  ASSERT_TRUE(f) << f.error().chain();
  auto removed = remove_tree(other);
  ASSERT_TRUE(removed) << removed.error().chain();
  EXPECT_EQ(*removed, 1u);
  f->fd = UniqueFd();
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(cached));
}

TEST(WinErrors, CodesCallersDecideOnHaveTheirPortableNames) {
  struct Case {
    DWORD code;
    std::errc portable;
  };
  const Case cases[] = {
      {ERROR_DISK_FULL, std::errc::no_space_on_device},
      {ERROR_HANDLE_DISK_FULL, std::errc::no_space_on_device},
      {ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory},
      {ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory},
      {ERROR_ACCESS_DENIED, std::errc::permission_denied},
      {ERROR_SHARING_VIOLATION, std::errc::device_or_resource_busy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const base::Error e = win32::last_error("failed to write", c.code);
    EXPECT_EQ(e.code(), c.portable);
    EXPECT_THAT(e.message(), HasSubstr("(Windows error " + std::to_string(c.code) + ")"));
  }
  // Any other code stays the system's own.
  const base::Error other = win32::last_error("failed", ERROR_INVALID_NAME);
  EXPECT_EQ(other.code().value(), static_cast<int>(ERROR_INVALID_NAME));
  EXPECT_EQ(other.code().category(), std::system_category());
  EXPECT_TRUE(host_paths_have_drives());
}

}  // namespace
}  // namespace velloquin::platform
