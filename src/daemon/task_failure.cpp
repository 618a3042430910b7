// The failure codes of a task's runner and what each means for the coordinator.
#include "daemon/task_failure.hpp"

namespace velloquin::daemon {

namespace {

struct Meaning {
  std::string_view code;
  bool retryable;
};

Meaning meaning(TaskFailure failure) {
  switch (failure) {
    case TaskFailure::kInvalidSignature:
      return {"INVALID_SIGNATURE", false};
    case TaskFailure::kNoEligibleWorker:
      return {"NO_ELIGIBLE_WORKER", true};
    case TaskFailure::kArtifactCorrupt:
      return {"ARTIFACT_CORRUPT", true};
    case TaskFailure::kCancelled:
      return {"CANCELLED", false};
    case TaskFailure::kDuplicate:
    case TaskFailure::kExecutionFailed:
      break;
  }
  return {"EXECUTION_FAILED", true};
}

class TaskFailureCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "task failure"; }
  std::string message(int value) const override {
    if (static_cast<TaskFailure>(value) == TaskFailure::kDuplicate) return "already running";
    return std::string(meaning(static_cast<TaskFailure>(value)).code);
  }
};

}  // namespace

const std::error_category& task_failure_category() {
  static const TaskFailureCategory category;
  return category;
}

base::Error task_error(TaskFailure failure, std::string message) {
  return base::Error(std::move(message),
                     std::error_code(static_cast<int>(failure), task_failure_category()));
}

std::optional<executor::FailureReport> failure_report(const base::Error& error) {
  if (error.code().category() != task_failure_category()) return executor::classify(error);
  const auto failure = static_cast<TaskFailure>(error.code().value());
  if (failure == TaskFailure::kDuplicate) return std::nullopt;
  const Meaning m = meaning(failure);
  return executor::FailureReport{m.code, error.message(), m.retryable};
}

}  // namespace velloquin::daemon
