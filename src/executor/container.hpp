// The container executor: an OCI image from the task's metadata run through docker or podman,
// without network, with CPU and memory caps and the task's folders mounted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "executor/executor.hpp"

namespace velloquin::executor {

boost::asio::awaitable<ExecutionResult> run_container(hardware::ContainerRuntime runtime,
                                                      ExecutionContext ctx,
                                                      protocol::TaskManifest manifest);

// Blocking, for start-up before anything else runs: removes every container whose name carries
// this worker's prefix (left by a daemon that died) and returns their names.
std::vector<std::string> remove_leftover_containers(const hardware::ContainerRuntime& runtime,
                                                    std::string_view worker_id);

// The pieces of the client's command line (pure, for tests).
// "velloquin-", a short hash of the worker's id, "-": every container of this worker has it.
std::string container_name_prefix(std::string_view worker_id);
// The prefix, the task id with every character but ASCII letters, digits and "-" made "-" (cut
// to 31 characters), "-", and a short hash of the whole task id and attempt: distinct per run
// (and for ids that read alike once cut), at most 63 characters.
std::string container_name(std::string_view worker_id, std::string_view task_id,
                           std::uint32_t attempt);
std::string cpu_cap(double cpu);
std::string memory_cap(std::uint64_t effective_bytes);
// A host path as the container runtime takes it in a mount: drive paths become /c/...,
// backslashes become slashes; anything else is unchanged.
std::string mount_path(std::string_view host_path);
// The client's arguments that remove a container, giving it `grace_sec` between SIGTERM and
// SIGKILL (docker's forced removal kills at once and takes no grace).
std::vector<std::string> removal_args(std::string_view client, const std::string& name,
                                      unsigned grace_sec);
// The run's arguments: name, no network, caps, mounts, variables, then the hardening of
// ctx.container_hardening, then GPUs, the task's variables, image, entrypoint and arguments.
std::vector<std::string> container_args(const ExecutionContext& ctx,
                                        const protocol::TaskManifest& manifest,
                                        const std::string& image, bool gpu_required);

}  // namespace velloquin::executor
