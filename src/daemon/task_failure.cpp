// The failure codes of a task's runner and what each means for the coordinator.
#include "daemon/task_failure.hpp"

namespace velloquin::daemon {

namespace {

// kDuplicate and kExecutionFailed both map to kExecutionFailed, and so does any value outside the
// enum, which falls out of the switch.
executor::FailureCode code_of(TaskFailure failure) {
  using executor::FailureCode;
  switch (failure) {
    case TaskFailure::kInvalidSignature:
      return FailureCode::kInvalidSignature;
    case TaskFailure::kNoEligibleWorker:
      return FailureCode::kNoEligibleWorker;
    case TaskFailure::kArtifactCorrupt:
      return FailureCode::kArtifactCorrupt;
    case TaskFailure::kDuplicate:
    case TaskFailure::kExecutionFailed:
      break;
  }
  return FailureCode::kExecutionFailed;
}

class TaskFailureCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "task failure"; }
  std::string message(int value) const override {
    // Supplies the error_code's text. kDuplicate has no wire code of its own and gets fixed text;
    // every other value gets the wire name of its mapped code.
    if (static_cast<TaskFailure>(value) == TaskFailure::kDuplicate) return "already running";
    return std::string(executor::meaning(code_of(static_cast<TaskFailure>(value))).wire);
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

// Searches the error chain for a code of this category; with none, the generic classify decides. A
// duplicate produces no report at all. Every other failure reports its mapped wire code, the full
// chain text and whether it is retryable.
std::optional<executor::FailureReport> failure_report(const base::Error& error) {
  const base::Error* found = error.find(task_failure_category());
  if (found == nullptr) return executor::classify(error);
  const auto failure = static_cast<TaskFailure>(found->code().value());
  if (failure == TaskFailure::kDuplicate) return std::nullopt;
  const executor::FailureMeaning m = executor::meaning(code_of(failure));
  return executor::FailureReport{m.wire, error.chain(), m.retryable};
}

}  // namespace velloquin::daemon
