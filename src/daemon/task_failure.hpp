// Why a task's run ended without success, as the code of the base::Error each step of the runner
// returns, and the one decision of what the coordinator is told about it.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "base/error.hpp"
#include "executor/executor.hpp"

namespace velloquin::daemon {

enum class TaskFailure {
  kDuplicate = 1,     // the run is already running here: never answered
  kInvalidSignature,  // the manifest's signature does not hold
  kNoEligibleWorker,  // refused for now: no capacity, admission closed
  kExecutionFailed,   // the workspace, a transfer or anything else failed
  kArtifactCorrupt,   // a download did not match its digest
};

const std::error_category& task_failure_category();

base::Error task_error(TaskFailure failure, std::string message);

// What the coordinator is told of an error that ended a run. A TaskFailure anywhere in the chain
// gives its code, the chain as the message and whether another worker may try; an executor's
// ending is decided by executor::classify; an error of any other kind is an execution failure.
// nullopt: the run is not answered at all (kDuplicate). Pure.
std::optional<executor::FailureReport> failure_report(const base::Error& error);

}  // namespace velloquin::daemon
