#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/secure_store.hpp"

namespace velloquin::platform {
namespace {

namespace fs = std::filesystem;

TEST(Dpapi, RoundTripsAndRefusesWhatItDidNotSeal) {
  for (const std::string& secret :
       {std::string("room-token-\xc3\xa9t\xc3\xa9"), std::string(), std::string("a\0b", 3)}) {
    auto sealed = protect_for_machine(secret);
    ASSERT_TRUE(sealed) << sealed.error().chain();
    if (!secret.empty()) {
      EXPECT_EQ(sealed->find(secret), std::string::npos);
    }
    auto opened = unprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error().chain();
    EXPECT_EQ(*opened, secret);
  }
  auto sealed = protect_for_machine("room-token");
  ASSERT_TRUE(sealed);
  std::string damaged = *sealed;
  damaged[damaged.size() - 1] ^= 0x5A;
  EXPECT_FALSE(unprotect(damaged));
  EXPECT_FALSE(unprotect("not a DPAPI blob"));
}

// Wine takes access rules but keeps none (it shows rules made from the Unix mode instead), so
// what a real Windows would enforce is checked as SDDL text by the settings' own tests.
TEST(AccessRules, AreGivenToTheNewFileThatReplacesTheOld) {
  const fs::path dir =
      fs::temp_directory_path() / ("velloquin-acl-" + std::to_string(std::random_device()()));
  fs::create_directories(dir);
  const fs::path file = dir / "settings.json";
  const std::string sddl = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;S-1-5-80-1-2-3-4-5)";
  ASSERT_TRUE(replace_file_protected(file, "{}\n", sddl));
  ASSERT_TRUE(replace_file_protected(file, "{\"a\":1}\n", sddl));  // replaces the old one
  EXPECT_EQ(fs::file_size(file), 8u);
  EXPECT_FALSE(fs::exists(dir / "settings.json.new"));
  auto bad = apply_sddl(file, "D:P(this is not sddl)");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().chain(), testing::HasSubstr("do not parse"));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(ProgramData, IsAnAbsoluteFolderThatExists) {
  auto dir = program_data_dir();
  ASSERT_TRUE(dir) << dir.error().chain();
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_TRUE(fs::is_directory(*dir));
}

}  // namespace
}  // namespace velloquin::platform
