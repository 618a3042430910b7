// The content-addressed cache's policy: placing verified files, handing them to tasks, and
// eviction by age under a size cap or a full disk. The directory listing is the whole state.
#include "networking/artifact_cache.hpp"

#include <algorithm>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "metrics/daemon_metrics.hpp"
#include "platform/files.hpp"

namespace velloquin::networking {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

namespace {

const base::Logger& log() { return base::logger("velloquin_daemon::networking::artifacts"); }

Error system_error(std::error_code ec, const std::string& what) {
  return Error(what + ": " + ec.message(), ec);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

namespace cache {

// An existing file under the digest name makes the new one redundant, so the temp is dropped. When
// the rename fails, for instance across file systems, it copies instead; the copy's error is
// ignored and the temp is removed either way, so the cached name can end up absent.
void insert(const fs::path& temp, const fs::path& cached) {
  std::error_code ec;
  if (fs::exists(cached, ec)) {
    remove_quietly(temp);
    return;
  }
  fs::rename(temp, cached, ec);
  if (ec) {
    std::error_code ignored;
    fs::copy_file(temp, cached, fs::copy_options::overwrite_existing, ignored);
    remove_quietly(temp);
  }
}

Result<void> place_input(const fs::path& cached, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return system_error(ec, "failed to create " + destination.parent_path().string());
  // symlink_status does not follow links, so a dangling symlink at the destination is also
  // removed; create_hard_link needs the path to be free.
  if (fs::exists(fs::symlink_status(destination, ec))) (void)platform::remove_tree(destination);
  fs::create_hard_link(cached, destination, ec);
  if (!ec) return {};
  // The link fails across volumes; the copy then overwrites whatever the destination holds.
  fs::copy_file(cached, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) return system_error(ec, "failed to place input " + destination.string());
  return {};
}

void evict_lru(const fs::path& dir, const std::string& keep, std::uint64_t cap_bytes) {
  struct Candidate {
    fs::path path;
    std::uint64_t size;
    fs::file_time_type mtime;
  };
  std::vector<Candidate> candidates;
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code e;
    // An entry whose type, size or time cannot be read is left out of the total as well as the
    // candidates.
    if (!entry.is_regular_file(e) || e) continue;
    const std::uint64_t size = entry.file_size(e);
    if (e) continue;
    const auto mtime = entry.last_write_time(e);
    if (e) continue;
    // Saturating add: the total stops at UINT64_MAX instead of wrapping.
    total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
    const std::string name = entry.path().filename().string();
    // Kept, in-progress and non-UTF-8 files still count toward the total but are never deleted, so
    // the cap can remain exceeded after every candidate is gone.
    if (!base::is_valid_utf8(name) || name.ends_with(".part") || name == keep) continue;
    candidates.push_back({entry.path(), size, mtime});
  }
  if (total <= cap_bytes) {
    metrics::daemon_metrics().cache_size.set(static_cast<double>(total));
    return;
  }
  // Oldest modification time first; stable_sort keeps directory order among equal times.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime < b.mtime; });
  for (const Candidate& c : candidates) {
    if (total <= cap_bytes) break;
    std::error_code e;
    // A file that cannot be removed is skipped, and its size stays in the total.
    if (!fs::remove(c.path, e) || e) continue;
    // Clamped at zero because the total may have saturated.
    total = total > c.size ? total - c.size : 0;
    metrics::daemon_metrics().cache_evictions.add();
    VQ_DEBUG(log(), "Evicted cached artifact (LRU cap)", {"evicted", c.path.string()},
             {"freed_bytes", c.size});
  }
  metrics::daemon_metrics().cache_size.set(static_cast<double>(total));
}

std::uint64_t relieve_full_disk(const fs::path& dir, std::uint64_t wanted) {
  struct Candidate {
    fs::path path;
    std::uint64_t size;
    std::chrono::nanoseconds mtime;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // There is no kept name here; the download in progress is a ".part" file and is skipped that
    // way.
    if (!base::is_valid_utf8(name) || name.ends_with(".part")) continue;
    const auto facts = platform::regular_file_facts(entry.path());
    // Linked into a running task's inputs: removing the cache's name would free nothing.
    if (!facts || facts->links > 1) continue;
    candidates.push_back({entry.path(), facts->size, facts->modified});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime < b.mtime; });
  std::uint64_t freed = 0;
  for (const Candidate& c : candidates) {
    // Free space is checked before each deletion, so nothing is deleted when `wanted` bytes are
    // already free; if the query fails, deletion goes on.
    if (auto free = platform::free_bytes(dir); free && *free >= wanted) break;
    std::error_code e;
    if (!fs::remove(c.path, e) || e) continue;
    freed += c.size;
    VQ_DEBUG(log(), "Evicted cached artifact (disk full)", {"evicted", c.path.string()},
             {"freed_bytes", c.size});
  }
  // The sum of deleted file sizes, not the measured change in free space.
  return freed;
}

}  // namespace cache

}  // namespace velloquin::networking
