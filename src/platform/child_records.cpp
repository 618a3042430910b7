// What a process record is on every system: a file that goes when the record does.
#include "platform/child_records.hpp"

#include <system_error>

namespace velloquin::platform {

namespace fs = std::filesystem;

ProcessGroupRecord::ProcessGroupRecord(ProcessGroupRecord&& other) noexcept
    : path_(std::move(other.path_)) {
  other.path_.clear();
}

ProcessGroupRecord& ProcessGroupRecord::operator=(ProcessGroupRecord&& other) noexcept {
  if (this != &other) {
    remove_file();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

ProcessGroupRecord::~ProcessGroupRecord() { remove_file(); }

void ProcessGroupRecord::remove_file() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
  path_.clear();
}

}  // namespace velloquin::platform
