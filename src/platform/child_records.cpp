// What a process record is on every system: a file that goes when the record does.
#include "platform/child_records.hpp"

#include <fstream>
#include <limits>
#include <system_error>

namespace velloquin::platform {

namespace fs = std::filesystem;

ProcessGroupRecord::ProcessGroupRecord(ProcessGroupRecord&& other) noexcept
    : path_(std::move(other.path_)) {
  // An emptied path keeps the moved-from record's destructor from deleting the file this one now
  // owns.
  other.path_.clear();
}

ProcessGroupRecord& ProcessGroupRecord::operator=(ProcessGroupRecord&& other) noexcept {
  if (this != &other) {
    // Each record owns one file, so the one held now is removed before another is taken over.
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

// Accepts "1234.group" and "1234.group.part". The stem must be 1 to 10 digits, which is as many as
// an int's largest value has.
bool is_record_name(std::string_view name) {
  std::string_view stem = name;
  if (stem.ends_with(".part")) stem.remove_suffix(5);
  if (!stem.ends_with(".group")) return false;
  stem.remove_suffix(6);
  return !stem.empty() && stem.size() <= 10 &&
         stem.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<int> lock_holder(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  // Zero, negative, non-numeric or beyond-int content counts as unreadable.
  if (!(in >> pid) || pid <= 0 || pid > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(pid);
}

}  // namespace velloquin::platform
