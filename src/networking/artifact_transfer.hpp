// The artifact service client: ranged, verified downloads through the local content-addressed
// cache, and chunked uploads. Copies share one HTTP client and keep no mutable state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "base/watch.hpp"
#include "protocol/task_records.hpp"

namespace boost::asio {
class thread_pool;
}

namespace velloquin::networking {

class HttpClient;

inline constexpr std::uint64_t kDownloadRangeBytes = 2'097'152;
inline constexpr std::uint64_t kUploadChunkBytes = 2'097'152;
inline constexpr std::chrono::seconds kRequestLimit{120};

// The downloaded content did not match its digest: the download's error carries this code,
// so callers tell it from other failures without reading the message.
std::error_code corrupt_artifact_code();
bool is_corrupt_artifact(const base::Error& error);

// True when a transfer failed because its task was cancelled.
bool is_cancelled(const base::Error& error);

// True for a single plain file name: not empty, not "." or "..", no separator or drive prefix.
bool is_plain_file_name(std::string_view name);

struct ArtifactClientOptions {
  std::string base_url;
  std::string room_id;
  std::string token;
  std::filesystem::path cache_dir;
  std::uint64_t cache_max_bytes = 0;
};

class ArtifactClient {
 public:
  // Creates the cache directory, then the HTTP client. `blocking` (hashing, copying) must
  // outlive every copy of the client.
  static base::Result<ArtifactClient> create(ArtifactClientOptions options,
                                             boost::asio::any_io_executor executor,
                                             boost::asio::thread_pool& blocking);

  // Places the verified content of `artifact` at `destination`, from the cache when a verified
  // copy is there, otherwise downloaded in ranges with retries, hashed as it arrives. Error
  // texts are the artifact service's (e.g. "ARTIFACT_CORRUPT: SHA-256 mismatch for ...") or
  // carry the system's text. When `cancel` turns true the download stops promptly and fails
  // with an error for which `is_cancelled` holds. A full disk while storing it evicts cached
  // artifacts no task uses and tries once more.
  boost::asio::awaitable<base::Result<void>> download_artifact(
      protocol::ArtifactRef artifact, std::filesystem::path destination,
      std::optional<base::Watch<bool>::Receiver> cancel = std::nullopt) const;

  // Uploads `file`, which must lie below `workspace`, as a new artifact named `filename` for
  // `job_id`; never retried. The file is opened once without following a symbolic link at
  // any component below `workspace`, must be a regular file, and is hashed and sent from that
  // one descriptor. Cancellation as for downloads.
  boost::asio::awaitable<base::Result<protocol::ArtifactRef>> upload_artifact(
      std::filesystem::path workspace, std::filesystem::path file, std::string filename,
      std::string job_id, std::optional<base::Watch<bool>::Receiver> cancel = std::nullopt) const;

  struct Shared;

 private:
  explicit ArtifactClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

}  // namespace velloquin::networking
