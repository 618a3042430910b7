/*
 * Tests how tasks are confined on Windows. A name is made from a worker and a run, and
 * capabilities depend on whether the network is allowed. Each PathAccess kind maps to a file
 * access mask, with paths that have no Windows meaning dropped. An allow entry is written in the
 * descriptor language, and job limits come from a Confinement. Each case only calls the pure
 * functions and checks what they return, so no container or job is ever created.
 */
#include "platform/app_container.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velloquin::platform {
namespace {

using Kind = PathAccess::Kind;
using testing::ElementsAre;

TEST(AppContainerName, IsShortStableAndDistinctPerRun) {
  const std::string name = app_container_name("worker-1", "task-a#1");
  // 26 is the 10 characters of "velloquin." plus 16 hex digits.
  ASSERT_EQ(name.size(), 26u) << name;
  EXPECT_TRUE(name.starts_with("velloquin.")) << name;
  // Only lowercase hex may follow the prefix, from offset 10 to the end.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 10), std::string::npos) << name;
  EXPECT_EQ(name, app_container_name("worker-1", "task-a#1"));
  EXPECT_NE(name, app_container_name("worker-1", "task-a#2"));
  EXPECT_NE(name, app_container_name("worker-2", "task-a#1"));
  // The separator keeps a shifted boundary from naming the same run.
  EXPECT_NE(app_container_name("ab", "c"), app_container_name("a", "bc"));
  // Inputs of 500 characters each must still give a name that fits in 64 characters.
  EXPECT_LE(app_container_name(std::string(500, 'x'), std::string(500, 'y')).size(), 64u);
}

TEST(AppContainerCapabilities, NoneUnlessTheOwnerGivesTheNetwork) {
  EXPECT_THAT(app_container_capabilities(false), testing::IsEmpty());
  // With the network allowed, exactly this one capability SID is returned.
  EXPECT_THAT(app_container_capabilities(true), ElementsAre("S-1-15-3-1"));
}

struct GrantCase {
  const char* name;
  PathAccess access;
  // A mask of 0x1200A9 is read 0x120089 | execute 0x1200A0. A mask of 0x1301FF adds write
  // 0x120116, DELETE and FILE_DELETE_CHILD.
  std::optional<std::uint32_t> mask;  // empty: no grant
};

// FILE_GENERIC_READ 0x120089, FILE_GENERIC_EXECUTE 0x1200A0, FILE_GENERIC_WRITE 0x120116,
// DELETE 0x10000, FILE_DELETE_CHILD 0x40.
const GrantCase kGrantCases[] = {
    {"InterpreterFolder", {R"(C:\Python311)", Kind::kReadExecute}, 0x1200A9},
    {"Inputs", {R"(C:\work\tasks\t-1\inputs)", Kind::kRead}, 0x120089},
    {"Workspace", {R"(C:\work\tasks\t-1)", Kind::kReadWrite}, 0x1301FF},
    {"UncWorkspace", {R"(\\server\share\t-1)", Kind::kReadWrite}, 0x1301FF},
    {"ForwardSlashes", {"D:/envs/py", Kind::kReadExecute}, 0x1200A9},
    {"DeviceHasNoMeaning", {R"(C:\dev\null)", Kind::kDevice}, std::nullopt},
    {"PosixPathSkipped", {"/usr", Kind::kReadExecute}, std::nullopt},
    {"DriveRelativeSkipped", {"C:relative", Kind::kRead}, std::nullopt},
};

class AppContainerGrants : public testing::TestWithParam<GrantCase> {};

TEST_P(AppContainerGrants, GiveTheKindsAccessAndNothingElse) {
  const GrantCase& c = GetParam();
  Confinement confinement;
  confinement.paths = {c.access};
  const std::vector<AclGrant> grants = app_container_grants(confinement);
  // A case with no mask expects no grant at all, not a grant with mask zero.
  if (!c.mask) {
    EXPECT_THAT(grants, testing::IsEmpty());
    return;
  }
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].path, c.access.path);
  EXPECT_EQ(grants[0].access, *c.mask);
}

// The case's own name becomes the test's name, so each name must stay a valid identifier.
INSTANTIATE_TEST_SUITE_P(Confine, AppContainerGrants, testing::ValuesIn(kGrantCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(AppContainerGrants, WriteTheDescriptorLanguage) {
  EXPECT_EQ(grant_ace_sddl({R"(C:\Python311)", 0x1200A9}, "S-1-15-2-1-2-3-4-5-6-7"),
            "(A;OICI;0x1200a9;;;S-1-15-2-1-2-3-4-5-6-7)");
  // The mask is written as lowercase hex with no padding.
  EXPECT_EQ(grant_ace_sddl({R"(C:\w)", 0x1301FF}, "S-1-15-2-9"), "(A;OICI;0x1301ff;;;S-1-15-2-9)");
}

TEST(JobLimits, KillOnCloseProcessesUiAndMemory) {
  Confinement c;
  c.max_processes = 256;
  // KILL_ON_JOB_CLOSE 0x2000 | ACTIVE_PROCESS 0x8; every UILIMIT bit 0xFF.
  EXPECT_EQ(job_limits(c), (JobLimits{0x2008, 256, 0, 0xFF}));
  c.max_memory_bytes = 536'870'912;
  EXPECT_EQ(job_limits(c), (JobLimits{0x2208, 256, 536'870'912, 0xFF}));  // | JOB_MEMORY 0x200
  c.max_processes = 1ull << 40;
  // A count of 1 << 40 is clamped to the largest 32-bit value instead of wrapping.
  EXPECT_EQ(job_limits(c).active_processes, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace velloquin::platform
