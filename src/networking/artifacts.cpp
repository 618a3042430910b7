// Artifact downloads, uploads and the content-addressed cache.
#include "networking/artifacts.hpp"

#include <algorithm>
#include <fstream>

#include <openssl/evp.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/async.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "metrics/daemon_metrics.hpp"
#include "networking/connection.hpp"
#include "networking/http_client.hpp"
#include "protocol/crypto.hpp"

namespace velloquin::networking {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::Error;
using base::Result;
using protocol::ArtifactRef;

// State built once by create and reached through a shared_ptr to const, so every copy of the
// client shares it and each coroutine keeps it alive by copying shared_ into a local. The HTTP
// client is shared, not copied per request. blocking does not own its pool; it points at the pool
// given to create.
struct ArtifactClient::Shared {
  std::shared_ptr<HttpClient> http;
  std::string room_id;
  std::string token;
  fs::path cache_dir;
  std::uint64_t cache_max_bytes = 0;
  asio::thread_pool* blocking = nullptr;
};

namespace {

// Consecutive failures allowed on one range before the download gives up. The count resets after
// every written chunk. With 3, a range gets three tries, pausing 250 ms and then 500 ms between
// network or HTTP failures.
constexpr int kDownloadAttempts = 3;
constexpr std::size_t kHashBlock = 65'536;

const base::Logger& log() { return base::logger("velloquin_daemon::networking::artifacts"); }

// The message is the system's text for ec, wrapped with the context in what. The code is kept so
// callers can still test it.
Error system_error(std::error_code ec, const std::string& what) {
  return Error(ec.message(), ec).wrap(what);
}

// Takes errno as it stands at the moment of the call, under the generic category.
Error errno_error(const std::string& what) {
  return system_error(std::error_code(errno, std::generic_category()), what);
}

// Accepts exactly 64 characters drawn from 0-9 and a-f, the text form of a SHA-256 digest. Because
// download_artifact lowercases first, uppercase input still passes there. A 63-character digest
// fails.
bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Errors are dropped, including a path that does not exist.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Waits on a steady timer bound to the calling coroutine's executor, so the thread keeps serving
// other work during the pause.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The timestamp is read on every call, so a retried request gets a fresh timestamp and signature
// rather than reusing the old ones.
std::vector<std::pair<std::string, std::string>> signed_headers(const ArtifactClient::Shared& s,
                                                                std::string_view method,
                                                                std::string_view path) {
  const std::uint64_t ts = protocol::unix_time_secs();
  return {{"x-velloquin-room", s.room_id},
          {"x-velloquin-ts", std::to_string(ts)},
          {"x-velloquin-sig", protocol::sign_request(s.token, method, path, ts, s.room_id)}};
}

// Builds and sends one signed request; the room id is checked before anything is sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

// `method` is a literal; everything else is owned by the frame.
asio::awaitable<Result<HttpResult>> signed_send(const ArtifactClient::Shared& s, const char* method,
                                                std::string path, std::string body, Headers extra,
                                                BodyLimit limit) {
  // The room id is written into a header as it stands; an invalid value fails here before any
  // network I/O.
  if (!is_valid_header_value(s.room_id)) co_return Error("failed to parse header value");
  HttpRequest req;
  req.method = method;
  const std::string_view method_view = method;
  // The target sent and the path signed are the same string, so changing one without the other
  // breaks the signature.
  req.target = path;
  req.headers = signed_headers(s, method_view, path);
  // Extra headers such as range or content-type are appended after the signed ones and are not
  // covered by the signature.
  for (auto& h : extra) req.headers.push_back(std::move(h));
  req.body = std::move(body);
  // The outer Result holds errors raised before a reply. Otherwise the value is either an
  // HttpFailure or an HttpResponse, and limit caps the body size according to the reply's status.
  co_return co_await s.http->send(std::move(req), std::move(limit));
}

// Writes `data` at `offset` of an open file.
Result<void> write_at(std::fstream& file, std::uint64_t offset, std::string_view data) {
  // Seeking makes the write land at any offset, so a whole-file 200 reply can overwrite from 0. A
  // stream's failure state is sticky, so after one failed write every later call fails too.
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!file) return errno_error("failed to write the download");
  return {};
}

// Covers 206 Partial Content as well as 200.
bool is_success(unsigned status) { return status >= 200 && status < 300; }

// Log calls with fields stay out of coroutine bodies: GCC 12 mishandles the initializer
// list's array when it lands in a coroutine frame.
void log_downloaded(const std::string& id, std::uint64_t bytes, const std::string& sha) {
  VQ_INFO(log(), "Downloaded and verified artifact", {"artifact_id", id}, {"bytes", bytes},
          {"sha256", sha});
}
void log_cache_hit(const std::string& id, const std::string& sha) {
  VQ_DEBUG(log(), "Cache hit for artifact", {"artifact_id", id}, {"sha256", sha});
}
void log_corrupt_cache(const std::string& id) {
  VQ_WARN(log(), "Corrupt cached artifact, re-downloading", {"artifact_id", id});
}

}  // namespace

// Streams the file through OpenSSL in kHashBlock pieces, so memory use does not grow with the
// file. An empty file yields the digest of empty input.
Result<std::string> sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno_error("failed to open " + path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> block(kHashBlock);
  // The last read usually comes up short and sets eof and fail. Its bytes are still hashed through
  // gcount.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto n = in.gcount();
    if (n > 0) EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
  }
  // Only badbit counts as a read error; eof and fail after the final short read are the normal
  // end.
  if (in.bad()) return errno_error("failed to read " + path.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return base::to_hex(std::span<const std::uint8_t>(digest, len));
}

// "a.txt" passes. "../x" fails on its separator, "C:" fails as a drive prefix, and "C" passes.
bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  // An embedded NUL would cut the name short at the operating-system level.
  if (name.find('\0') != std::string_view::npos) return false;
  // "C:x" would name a drive-relative path where drive letters mean something.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return false;
  }
  return true;
}

namespace cache {

// Moves a verified temp file into the cache under its digest name. If an entry with that name
// already exists, for example from a concurrent download of the same artifact, the temp is
// discarded. When rename fails, the file is copied instead; errors from that copy are ignored.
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

// Creates the parent directories and removes whatever sits at the destination. That includes a
// directory tree, or a symbolic link itself, since symlink_status does not follow links. It then
// hard-links the destination to the cache entry, so the two share data. Copying is the fallback
// when linking fails, for example across devices.
Result<void> place_input(const fs::path& cached, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return system_error(ec, "failed to create " + destination.parent_path().string());
  if (fs::exists(fs::symlink_status(destination, ec))) {
    std::error_code ignored;
    fs::remove_all(destination, ignored);
  }
  fs::create_hard_link(cached, destination, ec);
  if (!ec) return {};
  // ec is reused; a successful copy clears it.
  fs::copy_file(cached, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) return system_error(ec, "failed to place input " + destination.string());
  return {};
}

// Every readable regular file counts toward total, including .part temps and keep. Only the other
// files are eviction candidates, removed oldest last-write first until total fits the cap. Example
// with a 10 MB cap: A 4 MB oldest, B 4 MB, keep 5 MB gives total 13 MB; removing A leaves 9 MB, so
// B stays. With a cap of 0 every candidate goes.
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
    if (!entry.is_regular_file(e) || e) continue;
    const std::uint64_t size = entry.file_size(e);
    if (e) continue;
    const auto mtime = entry.last_write_time(e);
    if (e) continue;
    // The sum saturates instead of wrapping, so a huge total cannot look small and skip eviction.
    total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
    const std::string name = entry.path().filename().string();
    // .part files belong to downloads in progress, and keep is the artifact just placed. These,
    // and names that are not valid UTF-8, still count toward total.
    if (!base::is_valid_utf8(name) || name.ends_with(".part") || name == keep) continue;
    candidates.push_back({entry.path(), size, mtime});
  }
  if (total <= cap_bytes) {
    metrics::daemon_metrics().cache_size.set(static_cast<double>(total));
    return;
  }
  // Ordered by last write time, oldest first; stable_sort keeps directory order among equal times.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime < b.mtime; });
  for (const Candidate& c : candidates) {
    if (total <= cap_bytes) break;
    std::error_code e;
    // A file that cannot be removed is skipped, and its size stays in total.
    if (!fs::remove(c.path, e) || e) continue;
    total = total > c.size ? total - c.size : 0;
    metrics::daemon_metrics().cache_evictions.add();
    VQ_DEBUG(log(), "Evicted cached artifact (LRU cap)", {"evicted", c.path.string()},
             {"freed_bytes", c.size});
  }
  metrics::daemon_metrics().cache_size.set(static_cast<double>(total));
}

}  // namespace cache

// The cache directory is created first, so a failure there returns before any HTTP client exists.
// The remaining options are moved into Shared.
Result<ArtifactClient> ArtifactClient::create(ArtifactClientOptions options,
                                              asio::any_io_executor executor,
                                              asio::thread_pool& blocking) {
  std::error_code ec;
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

// The reference points into Shared and stays valid while some copy of the client or a running call
// holds it.
const fs::path& ArtifactClient::cache_dir() const { return shared_->cache_dir; }

asio::awaitable<Result<void>> ArtifactClient::download_artifact(ArtifactRef artifact,
                                                                fs::path destination) const {
  // The local copy keeps Shared alive across every suspension, even if the client object that
  // started the call is destroyed.
  auto s = shared_;
  // The lowercased digest is also the cache file name, so "AB…" and "ab…" map to one entry.
  const std::string expected = base::ascii_lower(artifact.sha256);
  if (!is_lower_hex64(expected)) {
    co_return Error("invalid sha256 '" + artifact.sha256 + "' for artifact " +
                    artifact.artifact_id + ": expected 64 hexadecimal digits");
  }
  const fs::path cached = s->cache_dir / expected;

  // Look-up: every hit is verified in full, never trusted by its name.
  std::error_code ec;
  if (fs::exists(cached, ec)) {
    // Closures are named before the co_await: GCC 12 destroys temporaries in a co_await
    // expression twice.
    const auto hash_cached = [cached] { return sha256_file(cached); };
    auto digest = co_await async::run_blocking(*s->blocking, hash_cached);
    if (digest && *digest == expected) {
      log_cache_hit(artifact.artifact_id, expected);
      metrics::daemon_metrics().cache_hits.add();
      const auto place = [cached, destination] { return cache::place_input(cached, destination); };
      co_return co_await async::run_blocking(*s->blocking, place);
    }
    // Only a digest that was computed and did not match removes the entry. A read error leaves it
    // in place and falls through to a download.
    if (digest) {
      log_corrupt_cache(artifact.artifact_id);
      remove_quietly(cached);
    }
  }

  metrics::daemon_metrics().cache_misses.add();
  // A random UUID per attempt keeps concurrent downloads of one artifact from sharing a temp file.
  // The .part suffix keeps evict_lru away from it.
  const fs::path temp = s->cache_dir / (expected + "." + base::new_uuid_v4() + ".part");
  std::fstream file(temp, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
  if (!file) co_return errno_error("failed to create " + temp.string());
  // Every error after the temp file exists goes through fail, so a partial or unverified file
  // never lingers in the cache directory.
  auto fail = [&](Error e) -> Error {
    file.close();
    remove_quietly(temp);
    return e;
  };

  const std::string path = "/api/artifacts/" + artifact.artifact_id;
  const std::uint64_t size = artifact.size_bytes;
  // An empty artifact still needs one successful GET, with a body limit of 0. The empty temp file
  // then hashes to the digest of empty input.
  if (size == 0) {
    BodyLimit nothing = [](unsigned) -> std::uint64_t { return 0; };
    auto sent = co_await signed_send(*s, "GET", path, std::string(), Headers(), nothing);
    if (!sent) co_return fail(sent.error());
    if (auto* failure = std::get_if<HttpFailure>(&*sent)) {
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
      // For a 5,000,000-byte artifact the ranges are 0-2097151, 2097152-4194303 and
      // 4194304-4999999, the last with range_len 805,696.
      const std::uint64_t last = std::min(done + kDownloadRangeBytes - 1, size - 1);
      const std::uint64_t range_len = last - done + 1;
      const bool first = done == 0;
      // The server may send the range (206) or, on the first request only, the whole file
      // (200); nothing longer is accepted either way.
      BodyLimit limit = [range_len, first, size](unsigned status) {
        return status == 200 && first ? size : range_len;
      };
      Headers range{{"range", "bytes=" + std::to_string(done) + "-" + std::to_string(last)}};
      auto sent = co_await signed_send(*s, "GET", path, std::string(), range, limit);
      if (!sent) co_return fail(sent.error());
      if (auto* failure = std::get_if<HttpFailure>(&*sent)) {
        // A failure while reading the body fails the download at once. Failures at any other stage
        // are retried with a growing pause.
        if (failure->stage == HttpFailure::Stage::kReadingBody) co_return fail(failure->error);
        if (++fails >= kDownloadAttempts) {
          co_return fail(failure->error.wrap("artifact download network error"));
        }
        co_await pause(std::chrono::milliseconds(250 * fails));
        continue;
      }
      const auto& resp = std::get<HttpResponse>(*sent);
      if (!is_success(resp.status)) {
        if (++fails >= kDownloadAttempts) {
          co_return fail(Error("artifact download failed for " + artifact.artifact_id + ": HTTP " +
                               status_text(resp.status)));
        }
        co_await pause(std::chrono::milliseconds(250 * fails));
        continue;
      }
      // An empty 2xx body counts as a failure but is retried without a pause.
      if (resp.body.empty()) {
        if (++fails >= kDownloadAttempts) {
          co_return fail(Error("empty chunk received during download of " + artifact.artifact_id));
        }
        continue;
      }
      // A 200 reply to the first request is the whole file: it is written at 0, and done becomes
      // its length. A short 206 reply advances done by the bytes received, and the next range
      // starts there. For example, 1,000,000 bytes for range 0-2097151 makes the next request
      // start at 1000000.
      const std::uint64_t at = resp.status == 200 && first ? 0 : done;
      if (auto w = write_at(file, at, resp.body); !w) co_return fail(w.error());
      metrics::daemon_metrics().downloaded_bytes.add(resp.body.size());
      done = at + resp.body.size();
      fails = 0;
    }
  }
  // Closing flushes buffered data, and a failed flush sets the stream's failure state checked
  // next.
  file.close();
  if (!file) co_return fail(errno_error("failed to write " + temp.string()));

  const auto hash_temp = [temp] { return sha256_file(temp); };
  auto digest = co_await async::run_blocking(*s->blocking, hash_temp);
  if (!digest) co_return fail(digest.error());
  // A mismatch goes through fail, so the temp file is deleted and nothing unverified reaches the
  // cache.
  if (*digest != expected) {
    co_return fail(Error("ARTIFACT_CORRUPT: SHA-256 mismatch for " + artifact.artifact_id +
                         " (expected " + expected + ", got " + *digest + ")"));
  }
  // The destination is always placed from the cache entry, not from the temp file.
  cache::insert(temp, cached);
  log_downloaded(artifact.artifact_id, size, expected);
  const auto place = [cached, destination] { return cache::place_input(cached, destination); };
  auto placed = co_await async::run_blocking(*s->blocking, place);
  if (!placed) co_return placed.error();
  // Eviction runs only after placement, and keeps this digest, so the new entry survives even when
  // it alone exceeds the cap.
  cache::evict_lru(s->cache_dir, expected, s->cache_max_bytes);
  co_return Result<void>();
}

// Hashes the whole file, then asks the server for an artifact id. It sends the file as numbered
// chunks, each with its own SHA-256 header, and finalizes with the chunk count and whole-file
// digest. Each step returns its error at once, leaving any later steps unsent.
asio::awaitable<Result<ArtifactRef>> ArtifactClient::upload_artifact(fs::path file_path,
                                                                     std::string filename,
                                                                     std::string job_id) const {
  auto s = shared_;
  std::error_code ec;
  const std::uint64_t size = fs::file_size(file_path, ec);
  if (ec) co_return system_error(ec, "failed to read " + file_path.string());
  const auto hash_file = [file_path] { return sha256_file(file_path); };
  auto digest = co_await async::run_blocking(*s->blocking, hash_file);
  if (!digest) co_return digest.error();

  auto no_more_than = [](std::uint64_t n) { return BodyLimit([n](unsigned) { return n; }); };
  // 1 << 20 is 1,048,576 bytes, applied to every reply whatever its status.
  constexpr std::uint64_t kReplyLimit = 1 << 20;  // JSON answers and error texts

  nlohmann::json init = {{"roomId", s->room_id},
                         {"jobId", job_id},
                         {"filename", filename},
                         {"sizeBytes", size},
                         {"sha256", *digest}};
  const Headers json_type{{"content-type", "application/json"}};
  const BodyLimit reply_limit = no_more_than(kReplyLimit);
  auto sent = co_await signed_send(*s, "POST", std::string("/api/artifacts/init"), init.dump(),
                                   json_type, reply_limit);
  if (!sent) co_return sent.error();
  if (auto* failure = std::get_if<HttpFailure>(&*sent)) co_return failure->error;
  const auto& init_resp = std::get<HttpResponse>(*sent);
  if (!is_success(init_resp.status)) {
    co_return Error("artifact init failed (" + status_text(init_resp.status) +
                    "): " + init_resp.body);
  }
  // Parsing with exceptions off turns invalid JSON into a discarded value instead of a throw.
  const auto reply = nlohmann::json::parse(init_resp.body, nullptr, false);
  if (reply.is_discarded()) co_return Error("invalid JSON in artifact init response");
  if (!reply.is_object() || !reply.contains("artifactId") || !reply["artifactId"].is_string()) {
    co_return Error("missing artifactId in init response");
  }
  const std::string artifact_id = reply["artifactId"].get<std::string>();

  std::ifstream in(file_path, std::ios::binary);
  if (!in) co_return errno_error("failed to open " + file_path.string());
  std::string buffer(kUploadChunkBytes, '\0');
  std::uint64_t index = 0;
  while (true) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.bad()) co_return errno_error("failed to read " + file_path.string());
    const auto n = static_cast<std::size_t>(in.gcount());
    // An empty file still sends one empty chunk 0, then stops on eof. A file of exactly 2,097,152
    // bytes fills the buffer without setting eof, so the next read returns 0 and ends the loop
    // after one chunk. A 5,000,000-byte file sends three.
    if (n == 0 && index > 0) break;
    std::string chunk = buffer.substr(0, n);
    std::array<unsigned char, 32> md{};
    unsigned int md_len = 0;
    // One-shot SHA-256 of this chunk; it fills 32 bytes.
    EVP_Digest(chunk.data(), chunk.size(), md.data(), &md_len, EVP_sha256(), nullptr);
    const std::string chunk_path =
        "/api/artifacts/" + artifact_id + "/chunks/" + std::to_string(index);
    Headers chunk_headers{
        {"content-type", "application/octet-stream"},
        {"x-chunk-sha256", base::to_hex(std::span<const std::uint8_t>(md.data(), md_len))}};
    // The chunk's digest header is computed before the chunk is moved into the request body.
    auto put =
        co_await signed_send(*s, "PUT", chunk_path, std::move(chunk), chunk_headers, reply_limit);
    if (!put) co_return put.error();
    if (auto* failure = std::get_if<HttpFailure>(&*put)) co_return failure->error;
    const auto& put_resp = std::get<HttpResponse>(*put);
    if (!is_success(put_resp.status)) {
      co_return Error("chunk " + std::to_string(index) + " upload failed (" +
                      status_text(put_resp.status) + "): " + put_resp.body);
    }
    metrics::daemon_metrics().uploaded_bytes.add(n);
    ++index;
    if (in.eof()) break;
  }

  // totalChunks is the number of chunks sent, counted from 0, so the last index is totalChunks -
  // 1.
  nlohmann::json fin = {{"totalChunks", index}, {"sha256", *digest}};
  const std::string finalize_path = "/api/artifacts/" + artifact_id + "/finalize";
  auto done = co_await signed_send(*s, "POST", finalize_path, fin.dump(), json_type, reply_limit);
  if (!done) co_return done.error();
  if (auto* failure = std::get_if<HttpFailure>(&*done)) co_return failure->error;
  const auto& fin_resp = std::get<HttpResponse>(*done);
  if (!is_success(fin_resp.status)) {
    co_return Error("artifact finalize failed (" + status_text(fin_resp.status) +
                    "): " + fin_resp.body);
  }
  // The reference is built from local values: the size from before hashing, the whole-file digest,
  // and the id from the init reply.
  ArtifactRef ref;
  ref.artifact_id = artifact_id;
  ref.filename = std::move(filename);
  ref.sha256 = *digest;
  ref.size_bytes = size;
  co_return ref;
}

}  // namespace velloquin::networking
