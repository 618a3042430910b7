// Test helpers for the probes: fake tools on PATH, and a readable form of a probe result.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "protocol/worker_records.hpp"
#include "telemetry/slow_probe.hpp"

namespace velloquin::telemetry::testing_support {

// The text of a file in testdata/.
inline std::string fixture(std::string_view file) {
  std::ifstream in(std::string(VQ_TELEMETRY_TESTDATA) + "/" + std::string(file), std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << file;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A result as one JSON text with wire keys, so a mismatch shows as a readable diff.
inline std::string describe(const SlowProbeResult& r) {
  protocol::JsonValue out = protocol::JsonValue::object();
  out["gpuAdapters"] = protocol::JsonValue::array();
  for (const auto& a : r.gpu_adapters) out["gpuAdapters"].push_back(protocol::to_json(a));
  out["network"] = r.network ? protocol::to_json(*r.network) : protocol::JsonValue();
  out["disk"] = r.disk ? protocol::to_json(*r.disk) : protocol::JsonValue();
  out["taskManager"] = r.task_manager ? protocol::to_json(*r.task_manager) : protocol::JsonValue();
  return out.dump(2);
}

#if !defined(_WIN32)
// PATH holding only the fake tools a test writes, then the system directories.
class FakeToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vq-telemetry-tools-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "bin");
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  // A shell script named `name` on PATH running `body`; its arguments are logged to `calls`.
  void tool(const std::string& name, const std::string& body) {
    const auto p = dir_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\nprintf '%s|' " << name << " \"$@\" >> "
                     << (dir_ / "calls").string() << "\necho >> " << (dir_ / "calls").string()
                     << "\n"
                     << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  std::string calls() const {
    std::ifstream in(dir_ / "calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
  std::string old_path_;
};
#endif

}  // namespace velloquin::telemetry::testing_support
