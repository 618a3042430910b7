// Artifact downloads and uploads: the transfer protocol (signed, ranged, verified, chunked).
#include "networking/artifact_transfer.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/async.hpp"
#include "base/digest.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "metrics/daemon_metrics.hpp"
#include "networking/artifact_cache.hpp"
#include "networking/connection.hpp"
#include "networking/http_client.hpp"
#include "platform/files.hpp"
#include "protocol/crypto.hpp"

namespace velloquin::networking {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::Error;
using base::Result;
using protocol::ArtifactRef;
using namespace asio::experimental::awaitable_operators;

// Every copy of an ArtifactClient shares this state; each transfer coroutine takes its own
// shared_ptr to it, so the state stays alive while the transfer runs.
struct ArtifactClient::Shared {
  std::shared_ptr<HttpClient> http;
  std::string room_id;
  std::string token;
  fs::path cache_dir;
  std::uint64_t cache_max_bytes = 0;
  // Points at the pool given to create; the client does not own it.
  asio::thread_pool* blocking = nullptr;
};

namespace {

// Consecutive failed attempts allowed for one range; a range that makes progress resets the count
// to zero.
constexpr int kDownloadAttempts = 3;
// sha256_fd reads 16 of these blocks at a time: 16 × 65,536 = 1,048,576 bytes.
constexpr std::size_t kHashBlock = 65'536;
// 1 << 20 = 1,048,576 bytes for the body of a successful init, chunk or finalize answer.
constexpr std::uint64_t kReplyLimit = 1 << 20;  // JSON answers of the upload calls

const base::Logger& log() { return base::logger("velloquin_daemon::networking::artifacts"); }

// Errors keep the system's text in their own message: the task runner reports the message.
Error system_error(std::error_code ec, const std::string& what) {
  return Error(what + ": " + ec.message(), ec);
}

// Only lowercase hex passes; download_artifact lowercases the digest first, so an uppercase digest
// is still accepted.
bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

using base::Sha256;

struct Chunk {
  std::string data;
  std::string sha256;
};

// A stop switch thrown by the task's cancellation. The listener stays registered until the
// watch changes or its sender goes (the task's end), so one transfer adds one listener.
std::shared_ptr<StopSwitch> stop_on(std::optional<base::Watch<bool>::Receiver> cancel) {
  auto stop = std::make_shared<StopSwitch>();
  if (!cancel) return stop;
  // Already cancelled: the switch is triggered at once and no listener is registered.
  if (cancel->get()) {
    stop->trigger();
    return stop;
  }
  // The listener holds its own copy of the receiver so it can read the current value when a change
  // arrives.
  base::Watch<bool>::Receiver watch = *cancel;
  cancel->on_change([stop, watch]() mutable {
    if (watch.get()) stop->trigger();
  });
  return stop;
}

// Sleeps `d`; false when the stop came first.
asio::awaitable<bool> pause_unless_stopped(std::chrono::milliseconds d,
                                           std::shared_ptr<StopSwitch> stop) {
  // The wakeup is fired by the stop's trigger, so the sleep ends as soon as the transfer is
  // cancelled.
  auto wake = std::make_shared<async::Wakeup>(co_await asio::this_coro::executor);
  const std::uint64_t ticket = stop->on_trigger([wake] { wake->fire(); });
  try {
    // Whichever branch finishes first ends the wait; a system_error from the race is swallowed,
    // and the answer comes from the switch alone.
    co_await (wake->wait() || async::sleep_for(d));
  } catch (const boost::system::system_error&) {
  }
  // Unregisters the trigger callback, so repeated pauses do not pile up callbacks on the switch.
  stop->forget(ticket);
  co_return !stop->triggered();
}

std::vector<std::pair<std::string, std::string>> signed_headers(const ArtifactClient::Shared& s,
                                                                std::string_view method,
                                                                std::string_view path) {
  // The same timestamp goes into the ts header and into the signature over method, path and room.
  const std::uint64_t ts = protocol::unix_time_secs();
  return {{"x-velloquin-room", s.room_id},
          {"x-velloquin-ts", std::to_string(ts)},
          {"x-velloquin-sig", protocol::sign_request(s.token, method, path, ts, s.room_id)}};
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds and sends one signed request; the room id is checked before anything is sent.
// `method` is a literal; everything else is owned by the frame.
asio::awaitable<Result<HttpResult>> signed_send(const ArtifactClient::Shared& s, const char* method,
                                                std::string path, std::string body, Headers extra,
                                                BodyTarget target,
                                                std::shared_ptr<StopSwitch> stop) {
  // The room id is sent as a header value as it stands, so an invalid one fails here without any
  // network traffic.
  if (!is_valid_header_value(s.room_id)) co_return Error("failed to parse header value");
  HttpRequest req;
  req.method = method;
  const std::string_view method_view = method;
  req.target = path;
  // Signed headers go first, then the caller's extra headers in their given order.
  req.headers = signed_headers(s, method_view, path);
  for (auto& h : extra) req.headers.push_back(std::move(h));
  req.body = std::move(body);
  co_return co_await s.http->send(std::move(req), std::move(target), std::move(stop));
}

bool is_success(unsigned status) { return status >= 200 && status < 300; }

// Success bodies of the upload calls are JSON answers of bounded size; error bodies are capped
// by the client.
BodyTarget reply_target() {
  BodyTarget t;
  // A non-success status yields nullopt, which leaves the body limit to the HTTP client; a success
  // body may be up to kReplyLimit bytes.
  t.accept = [](unsigned status, std::optional<std::uint64_t>) {
    return is_success(status) ? std::optional<std::uint64_t>(kReplyLimit) : std::nullopt;
  };
  return t;
}

// The digest of an open file's first `size` bytes; `shown` names it in errors.
Result<std::string> sha256_fd(int fd, std::uint64_t size, const fs::path& shown,
                              const StopSwitch* stop) {
  Sha256 hash;
  std::vector<char> block(kHashBlock * 16);
  std::uint64_t offset = 0;
  // Reads by offset with read_at, so the descriptor's file position plays no part, and
  // upload_artifact can read the same descriptor again for its chunks.
  while (offset < size) {
    if (stop != nullptr && stop->triggered()) return stopped_error();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - offset));
    auto n = platform::read_at(fd, offset, block.data(), want);
    if (!n) return system_error(n.error().code(), "failed to read " + shown.string());
    // A zero-byte read before `size` bytes means the file shrank; without this check the loop
    // would never end.
    if (*n == 0) return Error(shown.string() + " became shorter while it was read");
    hash.update(std::string_view(block.data(), *n));
    offset += *n;
  }
  return hash.hex();
}

Result<std::string> sha256_path(const fs::path& path, const StopSwitch* stop) {
  auto opened = platform::open_for_reading(path);
  if (!opened) return opened.error();
  return sha256_fd(opened->fd.get(), opened->size, path, stop);
}

}  // namespace

bool is_cancelled(const Error& error) { return is_stopped(error); }

// A function-local static gives a single category object, so codes from separate calls compare
// equal.
std::error_code corrupt_artifact_code() {
  struct Category : std::error_category {
    const char* name() const noexcept override { return "velloquin.artifact"; }
    std::string message(int) const override { return "artifact content does not match its digest"; }
  };
  static const Category category;
  return {1, category};
}

bool is_corrupt_artifact(const base::Error& error) {
  // Only code 1 in this category matches, the code that download_artifact attaches to a digest
  // mismatch.
  const Error* e = error.find(corrupt_artifact_code().category());
  return e != nullptr && e->code() == corrupt_artifact_code();
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Both separators are refused whatever the platform, so the name cannot reach outside its
  // directory.
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  // "C:x" would name a drive-relative path where drive letters mean something.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return false;
  }
  return true;
}

Result<ArtifactClient> ArtifactClient::create(ArtifactClientOptions options,
                                              asio::any_io_executor executor,
                                              asio::thread_pool& blocking) {
  std::error_code ec;
  // The cache directory has to exist before a download creates its ".part" file in it.
  fs::create_directories(options.cache_dir, ec);
  if (ec) return system_error(ec, "failed to create cache dir " + options.cache_dir.string());
  auto http = HttpClient::create(options.base_url, std::move(executor), kRequestLimit);
  if (!http) return http.error();
  auto shared = std::make_shared<Shared>();
  shared->http = std::move(http).value();
  shared->room_id = std::move(options.room_id);
  shared->token = std::move(options.token);
  shared->cache_dir = std::move(options.cache_dir);
  shared->cache_max_bytes = options.cache_max_bytes;
  shared->blocking = &blocking;
  return ArtifactClient(std::move(shared));
}

namespace {

// What a download writes: the temporary file, the digest of everything written so far (the
// body arrives in order, so hashing it as it comes replaces a second read of the file), and
// the one retry a full disk gets.
struct Sink {
  platform::UniqueFd fd;
  fs::path path;
  fs::path cache_dir;
  std::uint64_t size = 0;
  std::uint64_t cursor = 0;  // where the next body byte goes
  Sha256 hash;
  // Set on the first out-of-space write, so a download relieves the disk at most once.
  bool relieved = false;

  Result<void> take(std::span<const char> data) {
    const std::string_view bytes(data.data(), data.size());
    auto written = platform::write_at(fd.get(), cursor, bytes);
    if (!written && written.error().code() == std::errc::no_space_on_device && !relieved) {
      relieved = true;
      // Asks for room for the rest of the artifact. For example, size 10 MiB with the cursor at 4
      // MiB wants 6 MiB; a cursor at or past the size wants only this write's bytes.
      const std::uint64_t wanted = size > cursor ? size - cursor : bytes.size();
      const std::uint64_t freed = cache::relieve_full_disk(cache_dir, wanted);
      VQ_WARN(log(), "Disk full while storing a download; evicted unused cached artifacts",
              {"freed_bytes", freed}, {"wanted_bytes", wanted});
      // The same write is tried once more; a second failure falls through to the error below.
      written = platform::write_at(fd.get(), cursor, bytes);
    }
    if (!written) {
      return Error("failed to write the download: " + written.error().message(),
                   written.error().code());
    }
    // The hash is updated only after a successful write, so it follows the bytes in the order they
    // were written.
    hash.update(bytes);
    cursor += data.size();
    return {};
  }

  // Forgets what a refused whole-file answer left at the start.
  Result<void> restart() {
    // Used after a refused 200 to the first request has already written bytes: the cursor, the
    // hash and the file all go back to empty.
    cursor = 0;
    hash = Sha256();
    if (auto cut = platform::truncate_file(fd.get(), 0); !cut) {
      return cut.error().wrap("failed to truncate the download");
    }
    return {};
  }
};

}  // namespace

asio::awaitable<Result<void>> ArtifactClient::download_artifact(
    ArtifactRef artifact, fs::path destination,
    std::optional<base::Watch<bool>::Receiver> cancel) const {
  auto s = shared_;
  // Lowercased to match hex() output and the cache's file names.
  const std::string expected = base::ascii_lower(artifact.sha256);
  if (!is_lower_hex64(expected)) {
    co_return Error("invalid sha256 '" + artifact.sha256 + "' for artifact " +
                    artifact.artifact_id + ": expected 64 hexadecimal digits");
  }
  // The cache's file name is the digest itself.
  const fs::path cached = s->cache_dir / expected;
  const auto stop = stop_on(std::move(cancel));
  if (stop->triggered()) co_return stopped_error();

  // Look-up: every hit is verified in full, never trusted by its name.
  std::error_code ec;
  if (fs::exists(cached, ec)) {
    // Closures are named before the co_await: GCC 12 destroys temporaries in a co_await
    // expression twice.
    const auto hash_cached = [cached, stop] { return sha256_path(cached, stop.get()); };
    // The cached file is hashed on the blocking pool. The stop is checked again afterwards because
    // hashing may have ended because of it.
    auto digest = co_await async::run_blocking(*s->blocking, hash_cached);
    if (stop->triggered()) co_return stopped_error();
    if (digest && *digest == expected) {
      VQ_DEBUG(log(), "Cache hit for artifact", {"artifact_id", artifact.artifact_id},
               {"sha256", expected});
      metrics::daemon_metrics().cache_hits.add();
      const auto place = [cached, destination] { return cache::place_input(cached, destination); };
      co_return co_await async::run_blocking(*s->blocking, place);
    }
    // Only a file that was read in full but did not match is removed; if the read failed, the file
    // is left alone and the code downloads anyway.
    if (digest) {
      VQ_WARN(log(), "Corrupt cached artifact, re-downloading",
              {"artifact_id", artifact.artifact_id});
      remove_quietly(cached);
    }
  }

  metrics::daemon_metrics().cache_misses.add();
  Sink sink;
  // A UUID in the name keeps concurrent downloads of the same digest apart. The ".part" suffix
  // keeps both eviction passes away from the file.
  sink.path = s->cache_dir / (expected + "." + base::new_uuid_v4() + ".part");
  sink.cache_dir = s->cache_dir;
  sink.size = artifact.size_bytes;
  auto created = platform::create_for_writing(sink.path);
  if (!created) co_return created.error();
  sink.fd = std::move(created).value();
  // After the file is created, every failure goes through here: the descriptor is closed first,
  // then the partial file is removed.
  auto fail = [&sink](Error e) -> Error {
    sink.fd = platform::UniqueFd();
    remove_quietly(sink.path);
    return e;
  };

  const std::string path = "/api/artifacts/" + artifact.artifact_id;
  const std::uint64_t size = artifact.size_bytes;
  // An empty artifact takes one unranged GET that accepts no body; the sink stays empty, and its
  // hash is the digest of empty input.
  if (size == 0) {
    BodyTarget nothing;
    nothing.accept = [](unsigned status, std::optional<std::uint64_t>) {
      return is_success(status) ? std::optional<std::uint64_t>(0) : std::nullopt;
    };
    auto sent = co_await signed_send(*s, "GET", path, std::string(), Headers(), nothing, stop);
    if (!sent) co_return fail(sent.error());
    if (auto* failure = std::get_if<HttpFailure>(&*sent)) {
      if (is_stopped(failure->error)) co_return fail(stopped_error());
      co_return fail(failure->error.wrap("artifact download network error"));
    }
    const auto& resp = std::get<HttpResponse>(*sent);
    if (!is_success(resp.status)) {
      co_return fail(Error("failed to download empty artifact " + artifact.artifact_id + ": HTTP " +
                           status_text(resp.status)));
    }
  } else {
    std::uint64_t done = 0;
    int fails = 0;
    while (done < size) {
      // Inclusive end, capped at the last byte. For example, with kDownloadRangeBytes at 4 and
      // size 10, the requests are 0-3, 4-7 and 8-9.
      const std::uint64_t last = std::min(done + kDownloadRangeBytes - 1, size - 1);
      const std::uint64_t range_len = last - done + 1;
      // A 206 carries the range. A 200 is the whole file, which only answers the first
      // request: to a later range, or with a length other than the artifact's, it is a
      // failed attempt and its body is not stored (a server answering every request with a
      // short page would otherwise be asked again for every few bytes).
      BodyTarget target;
      target.accept = [done, size, range_len](unsigned status,
                                              std::optional<std::uint64_t> declared) {
        if (!is_success(status)) return std::optional<std::uint64_t>();
        // Any other success status, such as 206, may carry up to one range's length.
        if (status != 200) return std::optional<std::uint64_t>(range_len);
        if (done != 0 || (declared && *declared != size)) return std::optional<std::uint64_t>();
        return std::optional<std::uint64_t>(size);
      };
      target.consume = [&sink](std::span<const char> data) { return sink.take(data); };
      // Rewinds the sink to the range's start, so a retried range writes over whatever a failed
      // attempt at it left in the file.
      sink.cursor = done;
      Headers range{{"range", "bytes=" + std::to_string(done) + "-" + std::to_string(last)}};
      auto sent = co_await signed_send(*s, "GET", path, std::string(), range, target, stop);
      if (!sent) co_return fail(sent.error());
      if (auto* failure = std::get_if<HttpFailure>(&*sent)) {
        if (is_stopped(failure->error) || stop->triggered()) co_return fail(stopped_error());
        // Only failures before any response are retried; a failure after the response began,
        // including a write error from the sink, ends the download.
        if (failure->stage != HttpFailure::Stage::kBeforeResponse) {
          co_return fail(failure->error);
        }
        if (++fails >= kDownloadAttempts) {
          co_return fail(failure->error.wrap("artifact download network error"));
        }
        // The back-off grows by 250 ms per failure: 250 ms after the first failure and 500 ms
        // after the second. The third failure ends the loop above.
        if (!co_await pause_unless_stopped(std::chrono::milliseconds(250 * fails), stop)) {
          co_return fail(stopped_error());
        }
        continue;
      }
      const auto& resp = std::get<HttpResponse>(*sent);
      // A 200 counts only on the first request and only when its body is exactly the artifact's
      // size.
      const bool whole = resp.status == 200 && done == 0 && resp.body_bytes == size;
      if (!is_success(resp.status) || (resp.status == 200 && !whole)) {
        // A 200 that was refused after its bytes were taken must not leave those bytes in the file
        // or the hash, so the sink starts over.
        if (resp.status == 200 && done == 0 && sink.cursor != 0) {
          if (auto r = sink.restart(); !r) co_return fail(r.error());
        }
        if (++fails >= kDownloadAttempts) {
          std::string text = "artifact download failed for " + artifact.artifact_id + ": HTTP " +
                             status_text(resp.status);
          if (is_success(resp.status)) {
            text += done == 0 ? " with a body that is not the whole artifact of " +
                                    std::to_string(size) + " bytes"
                              : " (the whole file) to a request for a later range";
          }
          co_return fail(Error(text));
        }
        if (!co_await pause_unless_stopped(std::chrono::milliseconds(250 * fails), stop)) {
          co_return fail(stopped_error());
        }
        continue;
      }
      // A success with no body makes no progress. It counts as a failed attempt but is retried
      // without a pause.
      if (resp.body_bytes == 0) {
        if (++fails >= kDownloadAttempts) {
          co_return fail(Error("empty chunk received during download of " + artifact.artifact_id));
        }
        continue;
      }
      // Progress comes from the sink's cursor, which an accepted whole-file 200 moves straight to
      // `size`, ending the loop.
      if (sink.cursor > done) metrics::daemon_metrics().downloaded_bytes.add(sink.cursor - done);
      done = sink.cursor;
      fails = 0;
    }
  }
  // Closes the file before the digest check and the move into the cache.
  sink.fd = platform::UniqueFd();

  const std::string digest = sink.hash.hex();
  // A mismatch carries corrupt_artifact_code, so is_corrupt_artifact can tell it apart from
  // network and disk errors.
  if (digest != expected) {
    co_return fail(Error("ARTIFACT_CORRUPT: SHA-256 mismatch for " + artifact.artifact_id +
                             " (expected " + expected + ", got " + digest + ")",
                         corrupt_artifact_code()));
  }
  // If another download cached this digest first, this copy is discarded and the existing file is
  // used.
  cache::insert(sink.path, cached);
  VQ_INFO(log(), "Downloaded and verified artifact", {"artifact_id", artifact.artifact_id},
          {"bytes", size}, {"sha256", expected});
  const auto place = [cached, destination] { return cache::place_input(cached, destination); };
  auto placed = co_await async::run_blocking(*s->blocking, place);
  if (!placed) co_return placed.error();
  // Eviction runs after placement and keeps this digest, so this pass never deletes the file just
  // downloaded.
  cache::evict_lru(s->cache_dir, expected, s->cache_max_bytes);
  co_return Result<void>();
}

asio::awaitable<Result<ArtifactRef>> ArtifactClient::upload_artifact(
    fs::path workspace, fs::path file_path, std::string filename, std::string job_id,
    std::optional<base::Watch<bool>::Receiver> cancel) const {
  auto s = shared_;
  const auto stop = stop_on(std::move(cancel));
  if (stop->triggered()) co_return stopped_error();
  const fs::path relative = file_path.lexically_relative(workspace);
  // lexically_relative gives a path starting with ".." for a file outside the workspace, and an
  // empty path when no relative path can be formed.
  if (relative.empty() || *relative.begin() == "..") {
    co_return Error("output " + file_path.string() + " is not inside the task's workspace " +
                    workspace.string());
  }
  // The file is opened by its relative path beneath the workspace. Its size at opening bounds both
  // the hash and every chunk.
  auto opened = platform::open_regular_beneath(workspace, relative);
  if (!opened) {
    co_return Error("failed to read " + file_path.string() + ": " + opened.error().message(),
                    opened.error().code());
  }
  const std::uint64_t size = opened->size;
  // Shared so that the hashing closure and each chunk-reading closure on the blocking pool keep
  // the descriptor open.
  auto fd = std::make_shared<platform::UniqueFd>(std::move(opened->fd));
  const auto hash_file = [fd, size, file_path, stop] {
    return sha256_fd(fd->get(), size, file_path, stop.get());
  };
  // The whole file is hashed before init because the init request carries the digest.
  auto digest = co_await async::run_blocking(*s->blocking, hash_file);
  if (stop->triggered()) co_return stopped_error();
  if (!digest) co_return digest.error();

  // A failed request's error, or the stop that caused it.
  auto request_error = [&stop](const HttpFailure& failure) {
    // A failure that the stop caused is reported as the stopped error, so the caller sees a
    // cancellation.
    return is_stopped(failure.error) || stop->triggered() ? stopped_error() : failure.error;
  };

  nlohmann::json init = {{"roomId", s->room_id},
                         {"jobId", job_id},
                         {"filename", filename},
                         {"sizeBytes", size},
                         {"sha256", *digest}};
  const Headers json_type{{"content-type", "application/json"}};
  const BodyTarget reply = reply_target();
  auto sent = co_await signed_send(*s, "POST", std::string("/api/artifacts/init"), init.dump(),
                                   json_type, reply, stop);
  if (!sent) co_return sent.error();
  if (auto* failure = std::get_if<HttpFailure>(&*sent)) co_return request_error(*failure);
  const auto& init_resp = std::get<HttpResponse>(*sent);
  if (!is_success(init_resp.status)) {
    co_return Error("artifact init failed (" + status_text(init_resp.status) +
                    "): " + init_resp.body);
  }
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(init_resp.body);
  } catch (const nlohmann::json::exception& e) {
    co_return Error(std::string("invalid JSON in artifact init response: ") + e.what());
  }
  // Only an object with a string artifactId is accepted.
  if (!answer.is_object() || !answer.contains("artifactId") || !answer["artifactId"].is_string()) {
    co_return Error("missing artifactId in init response");
  }
  const std::string artifact_id = answer["artifactId"].get<std::string>();

  // An empty file is sent as one empty chunk.
  std::uint64_t index = 0;
  std::uint64_t offset = 0;
  // do-while sends at least one chunk: for size 0, want is 0 and index becomes 1.
  do {
    if (stop->triggered()) co_return stopped_error();
    // Each chunk is kUploadChunkBytes long except the last, which holds what remains after
    // `offset`.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kUploadChunkBytes, size - offset));
    // Read and hashed on the blocking pool; only the sending is left to the I/O thread.
    const auto read_chunk = [fd, offset, want, file_path]() -> Result<Chunk> {
      Chunk chunk;
      chunk.data.resize(want);
      auto n = platform::read_at(fd->get(), offset, chunk.data.data(), want);
      if (!n) {
        return Error("failed to read " + file_path.string() + ": " + n.error().message(),
                     n.error().code());
      }
      // A short read means the file shrank after it was hashed, so the chunks would no longer
      // match the digest sent at init.
      if (*n != want) return Error(file_path.string() + " became shorter while it was uploaded");
      Sha256 hash;
      hash.update(chunk.data);
      chunk.sha256 = hash.hex();
      return chunk;
    };
    auto chunk = co_await async::run_blocking(*s->blocking, read_chunk);
    if (!chunk) co_return chunk.error();
    const std::string chunk_path =
        "/api/artifacts/" + artifact_id + "/chunks/" + std::to_string(index);
    Headers chunk_headers{{"content-type", "application/octet-stream"},
                          {"x-chunk-sha256", chunk->sha256}};
    // The chunk's data is moved into the request; its hash header was built beforehand.
    auto put = co_await signed_send(*s, "PUT", chunk_path, std::move(chunk->data), chunk_headers,
                                    reply, stop);
    if (!put) co_return put.error();
    if (auto* failure = std::get_if<HttpFailure>(&*put)) co_return request_error(*failure);
    const auto& put_resp = std::get<HttpResponse>(*put);
    if (!is_success(put_resp.status)) {
      co_return Error("chunk " + std::to_string(index) + " upload failed (" +
                      status_text(put_resp.status) + "): " + put_resp.body);
    }
    // Bytes are counted only after the server accepts the chunk.
    metrics::daemon_metrics().uploaded_bytes.add(want);
    ++index;
    offset += want;
  } while (offset < size);

  if (stop->triggered()) co_return stopped_error();
  // totalChunks is the number of PUTs sent, so an empty file reports 1.
  nlohmann::json fin = {{"totalChunks", index}, {"sha256", *digest}};
  const std::string finalize_path = "/api/artifacts/" + artifact_id + "/finalize";
  auto done = co_await signed_send(*s, "POST", finalize_path, fin.dump(), json_type, reply, stop);
  if (!done) co_return done.error();
  if (auto* failure = std::get_if<HttpFailure>(&*done)) co_return request_error(*failure);
  const auto& fin_resp = std::get<HttpResponse>(*done);
  if (!is_success(fin_resp.status)) {
    co_return Error("artifact finalize failed (" + status_text(fin_resp.status) +
                    "): " + fin_resp.body);
  }
  ArtifactRef ref;
  ref.artifact_id = artifact_id;
  ref.filename = std::move(filename);
  ref.sha256 = *digest;
  ref.size_bytes = size;
  co_return ref;
}

}  // namespace velloquin::networking
