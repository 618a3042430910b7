// Worker identity: override, stored file, or a fresh UUID.
#include "daemon/identity.hpp"

#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"

namespace velloquin::daemon {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

// Each byte is checked on its own, so UTF-8 letters (bytes 0x80 and above) and the space (0x20)
// pass, while "a\tb" fails on 0x09. An empty id returns true, so callers test emptiness
// themselves.
bool is_usable_worker_id(std::string_view id) {
  for (char c : id) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

Result<void> write_file_atomically(const fs::path& path, std::string_view content) {
  fs::path tmp = path;
  // The temporary file sits beside the target, so the rename stays inside one directory. The
  // random suffix keeps two writers from sharing one temporary name.
  tmp += ".tmp-" + base::new_uuid_v4();
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      const std::error_code ec(errno, std::generic_category());
      return Error(ec.message(), ec).wrap("failed to write " + path.string());
    }
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushing before the check makes a buffered write failure show up here, before the rename can
    // publish a half-written file.
    out.flush();
    if (!out) {
      const std::error_code ec(errno, std::generic_category());
      std::error_code ignored;
      // The temporary file is removed on failure and the target is left untouched. Removal errors
      // are ignored so that the write error is the one reported.
      fs::remove(tmp, ignored);
      return Error(ec.message(), ec).wrap("failed to write " + path.string());
    }
  }
  std::error_code ec;
  // The rename replaces any existing file at `path` in one step.
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Error(ec.message(), ec).wrap("failed to write " + path.string());
  }
  return {};
}

Result<std::string> load_or_create_worker_id(const fs::path& state_dir,
                                             const std::optional<std::string>& override_id) {
  std::error_code ec;
  // An existing directory is not an error here, so this succeeds on every start after the first.
  fs::create_directories(state_dir, ec);
  if (ec) {
    return Error(ec.message(), ec).wrap("failed to create state dir " + state_dir.string());
  }
  const fs::path file = state_dir / "worker_id";

  // The override is also written to the file, so a later start without it keeps the same id.
  if (override_id) {
    const std::string trimmed(base::trim_unicode(*override_id));
    if (!trimmed.empty()) {
      if (auto written = write_file_atomically(file, trimmed); !written) return written.error();
      return trimmed;
    }
  }

  // If the existence check itself fails, it yields false and a new id is generated.
  if (fs::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      const std::error_code err(errno, std::generic_category());
      return Error(err.message(), err).wrap("failed to read " + file.string());
    }
    std::ostringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    // Invalid UTF-8 is returned as an error and the file is left as it is, unlike a blank id or
    // one with control characters, which are replaced.
    if (!base::is_valid_utf8(text)) {
      return Error("stream did not contain valid UTF-8").wrap("failed to read " + file.string());
    }
    const std::string trimmed(base::trim_unicode(text));
    // A good stored id is returned without rewriting the file, so surrounding whitespace stays on
    // disk.
    if (!trimmed.empty() && is_usable_worker_id(trimmed)) return trimmed;
    // A blank file falls through to a new id without a warning; only a non-blank unusable id is
    // logged.
    if (!trimmed.empty()) {
      VQ_WARN(base::logger("velloquin_daemon::daemon"),
              "The stored worker id holds control characters; replacing it with a new one",
              {"file", file.string()}, {"stored", trimmed});
    }
  }

  // The new id is stored before it is returned, so the next start reads it back instead of
  // generating another.
  std::string generated = "worker-" + base::new_uuid_v4();
  if (auto written = write_file_atomically(file, generated); !written) return written.error();
  return generated;
}

}  // namespace velloquin::daemon
