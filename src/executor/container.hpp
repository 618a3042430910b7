// The container executor: an OCI image from the task's metadata run through docker or podman,
// without network, with CPU and memory caps and the task's folders mounted.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "executor/executor.hpp"

namespace velloquin::executor {

boost::asio::awaitable<ExecutionResult> run_container(hardware::ContainerRuntime runtime,
                                                      ExecutionContext ctx,
                                                      protocol::TaskManifest manifest);

// The pieces of the client's command line (pure, for tests).
std::string container_name(std::string_view task_id);
std::string cpu_cap(double cpu);
std::string memory_cap(std::uint64_t effective_bytes);
// A host path as the container runtime takes it in a mount: drive paths become /c/...,
// backslashes become slashes; anything else is unchanged.
std::string mount_path(std::string_view host_path);
std::vector<std::string> container_args(const ExecutionContext& ctx,
                                        const protocol::TaskManifest& manifest,
                                        const std::string& image, bool gpu_required);

}  // namespace velloquin::executor
