/*
 * Tests the confinement rules. Isolation-mode names must match exactly. Landlock rights are
 * checked both as granted and as handled for each ABI. Layer reports must say which protection is
 * active, missing, covered by another layer or turned off by the owner. The search for accelerator
 * device nodes runs against a scratch folder that the test builds and then removes. The table
 * cases run as gtest parameterised suites, each named after its case.
 */
#include "platform/confine.hpp"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/confine_linux.hpp"

namespace velloquin::platform {
namespace {

using Kind = PathAccess::Kind;

// Matching is exact, so a change of case, an underscore, a trailing space or the empty string
// gives nullopt.
TEST(IsolationMode, ParsesTheThreeNamesOnly) {
  EXPECT_EQ(parse_isolation_mode("strict"), IsolationMode::kStrict);
  EXPECT_EQ(parse_isolation_mode("best-effort"), IsolationMode::kBestEffort);
  EXPECT_EQ(parse_isolation_mode("off"), IsolationMode::kOff);
  for (const char* bad : {"", "Strict", "best_effort", "on", "off "}) {
    EXPECT_EQ(parse_isolation_mode(bad), std::nullopt) << bad;
  }
}

// Landlock's rights are bits 0..15 of the kernel's interface: execute 0, write 1, read 2,
// read dir 3, remove dir 4, remove file 5, make char 6, make dir 7, make reg 8, make sock 9,
// make fifo 10, make block 11, make sym 12, refer 13 (ABI 2), truncate 14 (ABI 3), ioctl on
// devices 15 (ABI 5).
struct RightsCase {
  // Becomes the test's name suffix, so each name must be unique and use only letters, digits and
  // underscores.
  const char* name;
  Kind kind;
  int abi;
  bool directory;
  std::uint64_t rights;
};

// A runtime directory gets execute, read and read dir (0b1101); a runtime file loses read dir
// (0b0101). A workspace gets every right its ABI knows except make char and make block (0x840
// clears bits 6 and 11). It gains refer at ABI 2 and truncate at ABI 3, but never device ioctl. A
// device file gets read and write, plus truncate from ABI 3 and ioctl from ABI 5.
const RightsCase kRightsCases[] = {
    {"NoLandlockNoRights", Kind::kReadWrite, 0, true, 0},
    {"RuntimeDirectory", Kind::kReadExecute, 1, true, 0b1101},
    {"RuntimeFileDropsReadDir", Kind::kReadExecute, 7, false, 0b0101},
    {"InputsRead", Kind::kRead, 3, true, 0b1100},
    {"WorkspaceAbi1", Kind::kReadWrite, 1, true, 0x1FFF & ~0x840ull},
    {"WorkspaceAbi2Refers", Kind::kReadWrite, 2, true, 0x3FFF & ~0x840ull},
    {"WorkspaceAbi3Truncates", Kind::kReadWrite, 3, true, 0x7FFF & ~0x840ull},
    {"WorkspaceAbi5NoDeviceIoctl", Kind::kReadWrite, 5, true, 0x7FFF & ~0x840ull},
    {"WorkspaceFile", Kind::kReadWrite, 7, false, 0b111 | (1u << 14)},
    {"DeviceAbi1", Kind::kDevice, 1, false, 0b0110},
    {"DeviceAbi3", Kind::kDevice, 3, false, 0b0110 | (1u << 14)},
    {"DeviceAbi5Ioctl", Kind::kDevice, 5, false, 0b0110 | (1u << 14) | (1u << 15)},
    {"DeviceFolder", Kind::kDevice, 6, true, 0b1110 | (1u << 14) | (1u << 15)},
};

class LandlockRights : public testing::TestWithParam<RightsCase> {};

TEST_P(LandlockRights, GrantsWhatTheKindNeedsAndTheAbiKnows) {
  const RightsCase& c = GetParam();
  EXPECT_EQ(linux_confine::granted_fs_rights(c.kind, c.abi, c.directory), c.rights);
}

INSTANTIATE_TEST_SUITE_P(Confine, LandlockRights, testing::ValuesIn(kRightsCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The handled set grows with the ABI. ABI 1 has 13 bits, ABI 2 adds refer, ABI 4 has truncate
// (0x7FFF) and ABI 5 adds device ioctl (0xFFFF). ABI 7 adds no file right, and ABI 0 handles
// nothing.
TEST(LandlockRights, HandlesEveryRightOfTheAbi) {
  EXPECT_EQ(linux_confine::handled_fs_rights(0), 0u);
  EXPECT_EQ(linux_confine::handled_fs_rights(1), 0x1FFFu);
  EXPECT_EQ(linux_confine::handled_fs_rights(2), 0x3FFFu);
  EXPECT_EQ(linux_confine::handled_fs_rights(4), 0x7FFFu);
  EXPECT_EQ(linux_confine::handled_fs_rights(5), 0xFFFFu);
  EXPECT_EQ(linux_confine::handled_fs_rights(7), 0xFFFFu);
}

// Every Linux layer is present except the process rlimit, which is left at its default.
IsolationLayers all_layers(int abi) {
  IsolationLayers l;
  l.user_namespace = l.pid_namespace = l.network_namespace = l.ipc_namespace = true;
  l.landlock_abi = abi;
  l.seccomp = l.namespace_pid_limit = true;
  return l;
}

struct LayersCase {
  const char* name;
  IsolationLayers layers;
  bool task_network;
  // Both lists are compared in the order describe_layers reports them, so the order written here
  // matters.
  std::vector<std::string> missing;  // layer names
  std::vector<std::string> covered;
};

IsolationLayers without_userns_or_pid_limit() {
  IsolationLayers l = all_layers(7);
  l.user_namespace = false;
  l.namespace_pid_limit = false;
  return l;
}

// Sets ABI 2 with no per-namespace PID limit. So process-limit is missing, while the network
// namespace covers the Landlock network rules and scoping.
IsolationLayers root_on_debian_kernel() {  // Linux 6.1, a daemon running as root
  IsolationLayers l = all_layers(2);
  l.namespace_pid_limit = false;
  return l;
}

// Adding the process rlimit turns process-limit from missing into covered.
IsolationLayers user_on_debian_kernel() {
  IsolationLayers l = root_on_debian_kernel();
  l.process_rlimit = true;
  return l;
}

// When the task has no network, the network namespace covers the missing Landlock network rules
// and scoping. Once the task has a network, missing scoping becomes a real gap. The Nothing case
// lists all nine Linux layers in report order.
const LayersCase kLayersCases[] = {
    {"Everything", all_layers(7), false, {}, {}},
    {"Abi3NetworkRulesCoveredByNamespace",
     all_layers(3),
     false,
     {},
     {"landlock-network", "landlock-scope"}},
    {"Abi3WithTaskNetworkLacksScoping", all_layers(3), true, {"landlock-scope"}, {}},
    {"NoLandlock",
     all_layers(0),
     false,
     {"landlock-files"},
     {"landlock-network", "landlock-scope"}},
    {"NoUserNamespaceNoPidLimit",
     without_userns_or_pid_limit(),
     false,
     {"user-namespace", "process-limit"},
     {}},
    {"RootOnDebianKernel",
     root_on_debian_kernel(),
     false,
     {"process-limit"},
     {"landlock-network", "landlock-scope"}},
    {"UserOnDebianKernel",
     user_on_debian_kernel(),
     false,
     {},
     {"landlock-network", "landlock-scope", "process-limit"}},
    {"Nothing",
     IsolationLayers{},
     false,
     {"user-namespace", "pid-namespace", "network-namespace", "ipc-namespace", "landlock-files",
      "landlock-network", "landlock-scope", "seccomp", "process-limit"},
     {}},
};

class Layers : public testing::TestWithParam<LayersCase> {};

// Each report must also carry a note, and missing_layers must count exactly the reports marked
// missing.
TEST_P(Layers, SaysWhatIsMissingAndWhatAnotherLayerCovers) {
  const LayersCase& c = GetParam();
  std::vector<std::string> missing, covered;
  // Passing false gives the Linux reports; the Windows test passes true and gets its own list.
  for (const LayerReport& r : describe_layers(c.layers, c.task_network, false)) {
    if (r.state == LayerState::kMissing) missing.push_back(r.name);
    if (r.state == LayerState::kCovered) covered.push_back(r.name);
    EXPECT_FALSE(r.note.empty()) << r.name;
  }
  EXPECT_EQ(missing, c.missing);
  EXPECT_EQ(covered, c.covered);
  EXPECT_EQ(missing_layers(describe_layers(c.layers, c.task_network, false)).size(),
            c.missing.size());
}

INSTANTIATE_TEST_SUITE_P(Confine, Layers, testing::ValuesIn(kLayersCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Layers, NamesTheAbiWhenNetworkRulesAreUnavailable) {
  for (const LayerReport& r : describe_layers(all_layers(3), false, false)) {
    if (r.name == "landlock-network") {
      EXPECT_THAT(r.note, testing::HasSubstr("Landlock ABI 3: network rules unavailable"));
    }
  }
}

// Giving the task a network marks two reports as owner-off, and missing_layers must not count them
// as gaps.
TEST(Layers, TaskNetworkIsTheOwnersChoiceNotAGap) {
  const auto reports = describe_layers(all_layers(7), true, false);
  int off = 0;
  for (const LayerReport& r : reports) off += r.state == LayerState::kOwnerOff;
  EXPECT_EQ(off, 2);  // the namespace and the Landlock network rules
  EXPECT_TRUE(missing_layers(reports).empty());
}

// Windows reports two layers, app-container first. With only job_object set, the container is
// missing and the job is active.
TEST(Layers, WindowsHasAnAppContainerAndAJob) {
  IsolationLayers l;
  l.job_object = true;
  const auto reports = describe_layers(l, false, true);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].name, "app-container");
  EXPECT_EQ(reports[0].state, LayerState::kMissing);
  EXPECT_EQ(reports[1].state, LayerState::kActive);
}

TEST(AcceleratorDevices, FindsNvidiaAmdAndDrmNodesOnly) {
  namespace fs = std::filesystem;
  // The folder name carries the process id, so runs at the same time don't clash. The names null,
  // sda and kvm must be left out of the result.
  const fs::path dev = fs::temp_directory_path() / ("vq-dev-" + std::to_string(::getpid()));
  fs::remove_all(dev);
  fs::create_directories(dev / "dri");
  for (const char* name : {"nvidia0", "nvidiactl", "nvidia-uvm", "kfd", "null", "sda", "kvm"}) {
    std::ofstream(dev / name).put('x');
  }
  // ElementsAre also checks order: the expected nodes are in path order, and the dri directory
  // counts as a node.
  EXPECT_THAT(accelerator_device_nodes(dev),
              testing::ElementsAre(dev / "dri", dev / "kfd", dev / "nvidia-uvm", dev / "nvidia0",
                                   dev / "nvidiactl"));
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_THAT(accelerator_device_nodes(dev / "missing"), testing::IsEmpty());
  fs::remove_all(dev);
}

}  // namespace
}  // namespace velloquin::platform
