/*
 * Tests the hardware discovery parsers on literal tool output and the probes against fake tools.
 * FakeToolsTest puts a directory of shell scripts first on PATH. Each script appends its own name
 * to a shared calls file before running its body, so a test can check which tools discovery ran
 * and in what order. SetUp must run before tool() writes any script. TearDown restores PATH,
 * clears VELLOQUIN_PYTHON and deletes the directory, so nothing carries over to the next test.
 */
#include "hardware/discovery.hpp"

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velloquin::hardware {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;

TEST(ParseNvidiaSmi, ReadsRowsAndToleratesUnreadableFields) {
  auto gpus = parse_nvidia_smi(
      "NVIDIA GeForce RTX 4090, 24564, 23000, 3\r\n"
      "Tesla T4, [N/A], 15000, [N/A]\n"
      "short, 1, 2\n"
      "\n"
      "Odd, -5, +7, 12.5\n");
  // Five lines go in and three rows come out: "short" has only three fields and the blank line has
  // none, so both are dropped.
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0].model, "NVIDIA GeForce RTX 4090");
  // The memory columns are MiB converted to bytes: 24564 × 1,048,576 = 25,757,220,864 and 23000 ×
  // 1,048,576 = 24,117,248,000.
  EXPECT_EQ(gpus[0].memory_total, 25'757'220'864u);
  EXPECT_EQ(gpus[0].memory_available, 24'117'248'000u);
  EXPECT_EQ(gpus[0].utilization, 3.0);
  EXPECT_THAT(gpus[0].supported_backends, ElementsAre("cuda"));
  // A "[N/A]" memory field reads as 0, and a "[N/A]" utilization leaves the optional empty.
  EXPECT_EQ(gpus[1].memory_total, 0u);
  EXPECT_FALSE(gpus[1].utilization);
  EXPECT_EQ(gpus[2].memory_total, 0u);
  // The "Odd" row gives this: "-5" is not plain digits, so it reads as 0, while "+7" reads as 7
  // MiB.
  EXPECT_EQ(gpus[2].memory_available, 7u * 1'048'576);
}

TEST(ParseRocmSmi, OrdersCardsByNameAndSkipsEmptyOnes) {
  auto gpus = parse_rocm_smi(R"json({
    "card2": {"Card Series": "Radeon B", "VRAM Total Memory (B)": "1000",
              "VRAM Total Used Memory (B)": "1500"},
    "card10": {"Card model": "0x73bf", "VRAM Total Memory (B)": "2000",
               "VRAM Total Used Memory (B)": "500"},
    "card3": {"Card Series": 5, "VRAM Total Memory (B)": "10"},
    "card4": {"Card Series": "No memory"}
  })json");
  // card4 has no memory fields and is dropped. card3's non-string series falls back to the default
  // model name.
  ASSERT_EQ(gpus.size(), 3u);
  EXPECT_EQ(gpus[0].model, "0x73bf");  // card10 sorts before card2
  EXPECT_EQ(gpus[0].memory_available, 1500u);
  EXPECT_EQ(gpus[1].model, "Radeon B");
  // Used (1500) exceeds total (1000), and the expected available is 0 rather than a wrapped value.
  EXPECT_EQ(gpus[1].memory_available, 0u);
  EXPECT_EQ(gpus[2].model, "AMD ROCm GPU");
  EXPECT_FALSE(gpus[0].utilization);
  EXPECT_TRUE(parse_rocm_smi("not json").empty());
  EXPECT_TRUE(parse_rocm_smi("[1]").empty());
}

TEST(ReadUnsigned, AcceptsOnlyPlainDigits) {
  EXPECT_EQ(read_unsigned_or_zero("+42"), 42u);
  // The largest uint64 is accepted, and one more than it (in the list below) reads as 0.
  EXPECT_EQ(read_unsigned_or_zero("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "1.5", "12a", "18446744073709551616"}) {
    EXPECT_EQ(read_unsigned_or_zero(bad), 0u) << bad;
  }
}

TEST(Percent, ClampsAndRoundsToTwoDecimals) {
  EXPECT_EQ(percent_2dp(12.345), 12.35);
  EXPECT_EQ(percent_2dp(150), 100);
  EXPECT_EQ(percent_2dp(-3), 0);
}

// PATH holding only fake tools that log each call, then the system directories.
class FakeToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process ID in the name keeps concurrently running test binaries out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("vq-tools-" + std::to_string(::getpid()));
    // Clears anything left by an earlier run with the same process ID.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::unsetenv("VELLOQUIN_PYTHON");
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("VELLOQUIN_PYTHON");
    fs::remove_all(dir_);
  }
  void tool(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\necho " << name << " >> " << (dir_ / "calls").string() << "\n"
                     << body << "\n";
    // owner_all includes execute, so the scripts can be run through PATH lookup.
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string calls() const {
    std::ifstream in(dir_ / "calls");
    // Returns the whole log, which is empty when no fake tool has run yet.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  std::string old_path_;
};

TEST_F(FakeToolsTest, GpuOptInGatesTheProbesAndTheGpuRuntime) {
  tool("nvidia-smi", "echo 'Fake GPU, 8192, 4096, 7'");
  tool("rocm-smi", "exit 1");
  // A Python that passes the probe without NumPy: it prints the three lines itself.
  tool("python3", "echo /bin/sh; echo 3.11.2; echo 1.24.2");
  tool("docker", "exit 1");
  tool("podman", "exit 1");

  HardwareInfo off = discover_hardware("w", protocol::WorkerLimits{}, "online", true);
  EXPECT_TRUE(off.capabilities.gpus.empty());
  // With the GPU limit left off, neither nvidia-smi nor rocm-smi may be run.
  EXPECT_THAT(calls(), testing::Not(testing::HasSubstr("smi")));
  EXPECT_THAT(off.capabilities.supported_runtimes, ElementsAre("python", "wasm"));

  protocol::WorkerLimits on;
  on.gpu_enabled = true;
  HardwareInfo info = discover_hardware("w", on, "online", false);
  ASSERT_EQ(info.capabilities.gpus.size(), 1u);
  EXPECT_EQ(info.capabilities.gpus[0].model, "Fake GPU");
  // rocm-smi is still run after nvidia-smi has already found a GPU, so both vendors are probed.
  EXPECT_THAT(calls(), testing::HasSubstr("rocm-smi"));
  EXPECT_THAT(info.capabilities.supported_runtimes, ElementsAre("python", "gpu"));
  ASSERT_TRUE(info.python_runtime);
  EXPECT_EQ(info.python_runtime->numpy_version, "1.24.2");
  EXPECT_EQ(info.capabilities.limits->gpu_enabled, true);
  EXPECT_GE(info.capabilities.cpu.cores, 1u);
  EXPECT_GT(info.capabilities.memory.total, 1u);
}

TEST_F(FakeToolsTest, PythonCandidatesInOrder) {
  ::setenv("VELLOQUIN_PYTHON", (dir_ / "missing-python").c_str(), 1);
  tool("python3", "echo only-two-lines; echo 3.11");
  tool("python", "exit 1");
  // Only "py -3" prints three lines. python3 prints two and python exits 1, so both are passed
  // over before it.
  tool("py", "[ \"$1\" = -3 ] && echo /bin/sh && echo 3.12.0 && echo 2.0.0");
  auto runtime = probe_python_runtime();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->executable, "/bin/sh");
  EXPECT_EQ(runtime->python_version, "3.12.0");
  EXPECT_EQ(calls(), "python3\npython\npy\n");
}

TEST_F(FakeToolsTest, ContainerProbeFallsBackToPodman) {
  tool("docker", "exit 1");
  tool("podman",
       "[ \"$3\" = json ] && echo '{\"host\":{\"ociRuntime\":{\"name\":\"NVIDIA-runc\"}}}'");
  auto runtime = probe_container_runtime();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->binary, "podman");
  EXPECT_TRUE(runtime->nvidia_toolkit_available);
}

}  // namespace
}  // namespace velloquin::hardware
