/*
 * Keeps the settings an installed service reuses between starts. The kOptions table is the one
 * list every function here consults: options_from_args turns install arguments into a
 * name-to-value map, settings_to_json and settings_from_json write and check that map with the
 * protected token kept apart under its own key, merge_stored_options turns stored values back into
 * argv entries for a run, and describe_settings lists them. service_sid hashes the service name
 * with a local SHA-1 into its virtual account's SID, which data_sddl puts into the folders' access
 * rules; base64 carries the protected token as text.
 */
#include "main/settings.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

namespace velloquin::main {
namespace {

using base::Error;
using json = nlohmann::json;

// Order here is the order describe_settings prints. find_option matches names exactly and
// case-sensitively, so an entry added here is at once storable, mergeable and shown. A true third
// field marks a flag: it takes no value on the command line and is stored as "true".
constexpr StorableOption kOptions[] = {
    {"coordinator", "VELLOQUIN_COORDINATOR", false},
    {"room-id", "VELLOQUIN_ROOM_ID", false},
    {"token", "VELLOQUIN_TOKEN", false},
    {"state-dir", "VELLOQUIN_STATE_DIR", false},
    {"work-dir", "VELLOQUIN_WORK_DIR", false},
    {"cpu-limit", "VELLOQUIN_CPU_LIMIT", false},
    {"memory-limit", "VELLOQUIN_MEMORY_LIMIT", false},
    {"cache-max-mb", "VELLOQUIN_CACHE_MAX_MB", false},
    {"gpu", "VELLOQUIN_GPU", true},
    {"heartbeat-interval-sec", "VELLOQUIN_HEARTBEAT_SEC", false},
    {"task-disk-limit-mb", "VELLOQUIN_TASK_DISK_LIMIT_MB", false},
    {"worker-id", "VELLOQUIN_WORKER_ID", false},
    {"metrics-listen", "VELLOQUIN_METRICS_LISTEN", false},
    {"metrics-allow-remote", "VELLOQUIN_METRICS_ALLOW_REMOTE", true},
    {"pause-when-busy", "VELLOQUIN_PAUSE_WHEN_BUSY", false},
    {"pause-when-user-active", "VELLOQUIN_PAUSE_WHEN_USER_ACTIVE", false},
    {"shutdown-drain-sec", "VELLOQUIN_SHUTDOWN_DRAIN_SEC", false},
    {"active-hours", "VELLOQUIN_ACTIVE_HOURS", false},
    {"pause-on-battery", "VELLOQUIN_PAUSE_ON_BATTERY", true},
    {"pause-when-hot", "VELLOQUIN_PAUSE_WHEN_HOT", false},
    {"max-download-kbps", "VELLOQUIN_MAX_DOWNLOAD_KBPS", false},
    {"max-upload-kbps", "VELLOQUIN_MAX_UPLOAD_KBPS", false},
    {"transfer-hours", "VELLOQUIN_TRANSFER_HOURS", false},
    {"proxy", "VELLOQUIN_PROXY", false},
    {"task-isolation", "VELLOQUIN_TASK_ISOLATION", false},
    {"task-network", "VELLOQUIN_TASK_NETWORK", true},
    {"container-pids-limit", "VELLOQUIN_CONTAINER_PIDS_LIMIT", false},
    {"container-writable-root", "VELLOQUIN_CONTAINER_WRITABLE_ROOT", true},
};

// Linear scan over the table; returns a pointer into kOptions, valid for the program's life, or
// nullptr for any name not listed, an empty one included.
const StorableOption* find_option(std::string_view name) {
  for (const StorableOption& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// SHA-1 (FIPS 180-4), here only to name a service's account: nothing is protected by it.
std::array<std::uint8_t, 20> sha1(std::string_view data) {
  // Standard initial chaining values; the message is copied so padding can be appended without
  // touching the caller's data.
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string message(data);
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // Padding is one 0x80 byte, then zeros until the length is 8 short of a multiple of 64, then the
  // bit length as 8 big-endian bytes. A 3-byte input becomes 3+1+52+8 = 64 bytes, one block; a
  // 56-byte input grows to 128 bytes, two blocks.
  message += '\x80';
  while (message.size() % 64 != 56) message += '\0';
  for (int i = 7; i >= 0; --i) message += static_cast<char>((bits >> (8 * i)) & 0xFF);
  // Called only with n of 1, 5 and 30, so the right shift by 32-n never reaches the full width of
  // 32.
  const auto rotl = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (std::size_t block = 0; block < message.size(); block += 64) {
    std::uint32_t w[80];
    // Each block's first 16 words are read big-endian, four message bytes per word.
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      for (int b = 0; b < 4; ++b) {
        w[i] = (w[i] << 8) | static_cast<std::uint8_t>(message[block + 4 * i + b]);
      }
    }
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    // The working variables start from the running hash and are added back after the 80 rounds, so
    // each block chains onto the previous one.
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f = 0, k = 0;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::array<std::uint8_t, 20> out{};
  // The digest is the five words written big-endian, so out[0] is the top byte of h[0].
  for (int i = 0; i < 5; ++i) {
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * b));
  }
  return out;
}

// Standard alphabet; a character's index is its 6-bit value, which base64_decode recovers by
// pointer difference from strchr.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Exposes the table as a span in table order, without copying it.
std::span<const StorableOption> storable_options() { return kOptions; }

// Each argument must begin with "--"; a non-flag takes its value after '=' or, failing that, from
// the next argument, which is then consumed. A repeated option keeps the last value given.
base::Result<std::map<std::string, std::string>> options_from_args(
    std::span<const std::string> args) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--"))
      return Error("expected an option such as --token, got '" + arg + "'");
    const std::size_t eq = arg.find('=');
    // The name is what lies between the dashes and '=': "--room-id=r1" has '=' at 9, so substr(2,
    // 7) gives "room-id". A bare "--" yields an empty name and is refused as unknown.
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const StorableOption* option = find_option(name);
    if (option == nullptr) return Error("--" + name + " is not an option that can be stored");
    std::string value;
    if (option->flag) {
      if (eq != std::string::npos) return Error("--" + name + " is a flag and takes no value");
      value = "true";
    } else if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Error("--" + name + " needs a value");
    }
    // An empty value, from "--cpu-limit=" or an empty next argument, leaves no entry at all, so
    // the result holds only options given some text.
    if (value.empty()) continue;
    out[name] = std::move(value);
  }
  return out;
}

// Writes only what settings_from_json accepts back: the options object with any "token" entry left
// out, and the token only in its protected form, omitted when empty.
std::string settings_to_json(const StoredSettings& settings) {
  json options = json::object();
  for (const auto& [name, value] : settings.options) {
    if (name != "token") options[name] = value;
  }
  json doc{{"options", std::move(options)}};
  if (!settings.protected_token.empty()) {
    // Machine-scope DPAPI: only this machine can read it back, and the file's access rules
    // decide who on it may.
    doc["token"] = {{"protection", "dpapi-machine"}, {"data", settings.protected_token}};
  }
  // Two-space indentation plus a final newline.
  return doc.dump(2) + "\n";
}

base::Result<StoredSettings> settings_from_json(std::string_view text) {
  // Parsing without exceptions turns malformed or truncated text into a discarded value, reported
  // like any non-object.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error("the settings are not a JSON object");
  StoredSettings settings;
  if (auto it = doc.find("options"); it != doc.end()) {
    if (!it->is_object()) return Error("\"options\" in the settings is not an object");
    for (const auto& [name, value] : it->items()) {
      // A "token" key among the options is refused as unknown, so a clear token written into the
      // file by hand makes the whole read fail.
      if (find_option(name) == nullptr || name == "token") {
        return Error("the settings hold an unknown option '" + name + "'");
      }
      // Every value must be a JSON string; a number such as 5 is refused rather than converted.
      if (!value.is_string()) return Error("the setting '" + name + "' is not text");
      settings.options[name] = value.get<std::string>();
    }
  }
  if (auto it = doc.find("token"); it != doc.end()) {
    // The token is read only when it names the protection settings_to_json writes and carries
    // string data; a missing "protection" compares as empty and is refused.
    if (!it->is_object() || it->value("protection", "") != "dpapi-machine" ||
        !it->contains("data") || !(*it)["data"].is_string()) {
      return Error("the settings' token is not one this program protected");
    }
    settings.protected_token = (*it)["data"].get<std::string>();
  }
  return settings;
}

// Builds argv[0], then stored options, then defaults, then the rest of args unchanged. Precedence
// comes from skipping, not from position: an option the command line or its variable supplies is
// never injected, and a default is injected only when nothing is stored for it.
std::vector<std::string> merge_stored_options(
    const std::vector<std::string>& args, const std::map<std::string, std::string>& stored,
    const std::map<std::string, std::string>& defaults,
    const std::function<std::optional<std::string>(const char*)>& getenv) {
  const auto given = [&](const StorableOption& option) {
    const std::string long_name = std::string("--") + option.name;
    // Scans from index 1 and stops at "--", so a look-alike after it is an operand, not a given
    // option; both "--name" and "--name=value" spellings count.
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--") break;
      if (args[i] == long_name || args[i].starts_with(long_name + "=")) return true;
    }
    // Only the variable's presence matters: VELLOQUIN_GPU=false still counts as given, and the
    // stored gpu flag is then left out.
    return getenv(option.env).has_value();
  };
  std::vector<std::string> out;
  if (!args.empty()) out.push_back(args[0]);
  // Stored before defaults, each in its map's sorted key order; a name unknown to kOptions in
  // either map is dropped without an error.
  for (const auto* source : {&stored, &defaults}) {
    for (const auto& [name, value] : *source) {
      const StorableOption* option = find_option(name);
      if (option == nullptr || given(*option)) continue;
      // A stored setting hides the default of the same option.
      if (source == &defaults && stored.contains(name)) continue;
      if (option->flag) {
        // A flag is emitted bare only for "true"; any other stored text, such as "false", emits
        // nothing.
        if (value == "true") out.push_back(std::string("--") + name);
      } else {
        out.push_back(std::string("--") + name + "=" + value);
      }
    }
  }
  // The caller's remaining arguments follow the injected ones in their own order; with empty args
  // nothing is copied and there is no argv[0] either.
  out.insert(out.end(), args.begin() + (args.empty() ? 0 : 1), args.end());
  return out;
}

std::string describe_settings(const std::map<std::string, std::string>& options, bool token_kept) {
  std::string out;
  // Walks kOptions rather than the map, so lines come out in table order and names the table lacks
  // are not shown. The token line is always present and never shows its value, whatever the map
  // holds under "token".
  for (const StorableOption& option : kOptions) {
    if (std::strcmp(option.name, "token") == 0) {
      out +=
          std::string("token = ") + (token_kept ? "******** (kept encrypted)" : "(not set)") + "\n";
      continue;
    }
    auto it = options.find(option.name);
    if (it != options.end()) out += std::string(option.name) + " = " + it->second + "\n";
  }
  return out;
}

std::string service_sid(std::string_view service_name) {
  std::string utf16;
  for (char c : service_name) {
    // Upper-cases ASCII letters only and appends a zero byte after each character, which is
    // UTF-16LE for ASCII text; other bytes pass through unchanged.
    const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    utf16 += upper;
    utf16 += '\0';
  }
  const auto digest = sha1(utf16);
  std::string sid = "S-1-5-80";
  for (int i = 0; i < 5; ++i) {
    std::uint32_t part = 0;
    // Each group of four digest bytes is read little-endian: bytes 01 02 03 04 give 0x04030201,
    // printed as 67305985.
    for (int b = 3; b >= 0; --b) part = (part << 8) | digest[4 * i + b];
    sid += "-" + std::to_string(part);
  }
  return sid;
}

std::string data_sddl(DataPath path, std::string_view sid) {
  const std::string service(sid);
  // Each rule string begins with "D:P", a protected DACL, so nothing from the parent folder is
  // inherited. SY and BA get FA; OICI on a folder passes an entry on to the files and subfolders
  // below it.
  switch (path) {
    case DataPath::kRoot:
      // Read and traverse this folder only; what lies below says for itself.
      return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;" + service + ")";
    case DataPath::kWritable:
      // Modify: read, write, create and delete below, but not change the rules.
      return "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;" + service + ")";
    case DataPath::kSettings:
      // A file has nothing below it, so no inheritance flags are set; the service gets FR, read
      // access only.
      return "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;" + service + ")";
  }
  // Reached only for a value outside the three enumerators; an empty string is returned.
  return {};
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  // Whole three-byte groups become four characters; the test i + 2 < size stays correct for inputs
  // shorter than three bytes, where size - 2 would wrap.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kBase64[(n >> s) & 63];
  }
  // One or two leftover bytes are padded out to four characters: "f" (0x66) gives n = 0x660000,
  // indices 25 and 32, so "Zg" then "==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += rest == 2 ? kBase64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Only padded text is accepted, so its length must be a multiple of four; "Zg=" is refused.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t n = 0;
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // '=' counts as padding only in the last group's third or fourth position; it still shifts n
      // so the data bits stay aligned. Anywhere else it falls through to the lookup, which refuses
      // it.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
        n <<= 6;
        continue;
      }
      // A data character after padding, as in "Zg=A", is refused.
      if (pad > 0) return std::nullopt;
      const char* at = std::strchr(kBase64, c);
      // strchr also finds the alphabet's terminator, so a zero byte has to be refused on its own.
      if (c == '\0' || at == nullptr) return std::nullopt;
      n = (n << 6) | static_cast<std::uint32_t>(at - kBase64);
    }
    // One '=' drops the group's last byte and two drop its last two, so "Zm8=" yields two bytes
    // and "Zg==" one.
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace velloquin::main
