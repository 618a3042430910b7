/*
 * Tests how the worker id is generated, kept, overridden and replaced, plus the control-character
 * check and the two failure paths (invalid UTF-8 and an uncreatable state directory). Each fixture
 * test runs in its own temporary directory, cleared before and after, with `state()` as the state
 * directory. `store` and `stored` write and read the raw `worker_id` file, so tests can check both
 * the returned id and what stays on disk.
 */
#include "daemon/identity.hpp"

#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velloquin::daemon {
namespace {

namespace fs = std::filesystem;

class WorkerIdTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps each test's directory apart; the seed varies it between runs with
    // different seeds.
    dir_ = fs::temp_directory_path() /
           ("vq-identity-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Bytes are read verbatim, so a test can see whether a trimmed id was written back or left as
  // stored.
  std::string stored() const {
    std::ifstream in(dir_ / "state" / "worker_id", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void store(const std::string& text) {
    fs::create_directories(dir_ / "state");
    // Writes exactly `text` with no line end, so the bytes the loader sees are under the test's
    // control.
    std::ofstream(dir_ / "state" / "worker_id", std::ios::binary) << text;
  }
  fs::path state() const { return dir_ / "state"; }
  fs::path dir_;
};

TEST_F(WorkerIdTest, GeneratesOnceThenReuses) {
  auto first = load_or_create_worker_id(state(), std::nullopt);
  ASSERT_TRUE(first) << first.error().chain();
  // std::regex: GoogleTest's own regular expressions on Windows know no classes or counts.
  EXPECT_TRUE(std::regex_match(
      *first,
      std::regex("worker-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *first;
  EXPECT_EQ(stored(), *first);
  // The second call must read the stored file rather than generate again.
  auto second = load_or_create_worker_id(state(), std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST_F(WorkerIdTest, OverrideIsTrimmedStoredAndKept) {
  auto got = load_or_create_worker_id(state(), std::string("  node-7 "));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "node-7");
  EXPECT_EQ(stored(), "node-7");
  EXPECT_EQ(*load_or_create_worker_id(state(), std::nullopt), "node-7");
  // A blank override is no override.
  EXPECT_EQ(*load_or_create_worker_id(state(), std::string("   ")), "node-7");
}

TEST_F(WorkerIdTest, BlankOrControlCharacterFileIsReplaced) {
  // An id with a control character inside could never be sent in the connection's header.
  const std::string texts[] = {"   \n", "node\r\n7", "node\x7f", std::string("a\0b", 3)};
  // The cases are a whitespace-only file (blank, replaced silently), a CR LF inside the id, a
  // trailing DEL, and an embedded NUL that the explicit length 3 keeps in the string.
  for (const std::string& text : texts) {
    store(text);
    auto got = load_or_create_worker_id(state(), std::nullopt);
    ASSERT_TRUE(got);
    EXPECT_THAT(*got, testing::StartsWith("worker-"));
    // The replacement must also be persisted, not only returned.
    EXPECT_EQ(stored(), *got);
  }
}

TEST(UsableWorkerId, RefusesControlCharactersOnly) {
  // Shows that a space and the UTF-8 bytes of accented letters are accepted.
  EXPECT_TRUE(is_usable_worker_id("node-7 \xc3\xa9t\xc3\xa9"));
  for (std::string_view bad : {"a\tb", "a\nb", "a\rb", "a\x7f", "\x1b[31m"}) {
    EXPECT_FALSE(is_usable_worker_id(bad)) << bad;
  }
}

TEST_F(WorkerIdTest, StoredIdIsTrimmedNotRewritten) {
  store("  custom-id\n");
  EXPECT_EQ(*load_or_create_worker_id(state(), std::nullopt), "custom-id");
  // The file must still hold its leading spaces and newline.
  EXPECT_EQ(stored(), "  custom-id\n");
}

TEST_F(WorkerIdTest, InvalidUtf8FileIsAnError) {
  // The byte 0xFF never appears in valid UTF-8.
  store("abc\xff");
  auto got = load_or_create_worker_id(state(), std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().chain(), testing::HasSubstr("valid UTF-8"));
}

TEST_F(WorkerIdTest, StateDirBelowAFileFails) {
  fs::create_directories(dir_);
  // A regular file stands where a directory must be made, so creating the state directory below it
  // fails.
  std::ofstream(dir_ / "plain") << "x";
  auto got = load_or_create_worker_id(dir_ / "plain" / "state", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), testing::StartsWith("failed to create state dir "));
  // The system error must be kept as the cause beneath the wrapping message.
  ASSERT_NE(got.error().cause(), nullptr);
}

}  // namespace
}  // namespace velloquin::daemon
