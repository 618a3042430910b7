// Settings an installed service keeps between starts: the options it was installed with, the
// room token protected by the system (never in the clear), and the rules that put them below the
// command line and the VELLOQUIN_* variables. Also the access rules of the folders the service
// keeps them in, as SDDL text. Pure code: the Windows glue reads and writes the file, protects
// the token and applies the access rules.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velloquin::main {

inline constexpr const char* kServiceName = "velloquin-daemon";

// An option that can be stored: its long name (without dashes), its variable, and whether it is
// a flag (stored as "true"; a flag has no value on the command line).
struct StorableOption {
  const char* name;
  const char* env;
  bool flag;
};
std::span<const StorableOption> storable_options();

struct StoredSettings {
  // Long option name -> value text, the token excluded.
  std::map<std::string, std::string> options;
  // The token as the system protected it, base64; empty when none is kept.
  std::string protected_token;
};

// "--name value" and "--name=value" pairs (flags alone) into name -> value. An empty value
// stands for "leave as stored" and is dropped. Unknown options, a value missing after a
// non-flag, or a value given to a flag are errors.
base::Result<std::map<std::string, std::string>> options_from_args(
    std::span<const std::string> args);

std::string settings_to_json(const StoredSettings& settings);
base::Result<StoredSettings> settings_from_json(std::string_view text);

// The arguments a service run parses: the program's own `args` (argv[0] first) with the stored
// options (the token in the clear, only in memory) and then `defaults` put before them where
// neither the command line nor the option's variable gives a value. So the command line wins,
// then the variable, then the stored setting, then the service's default.
std::vector<std::string> merge_stored_options(
    const std::vector<std::string>& args, const std::map<std::string, std::string>& stored,
    const std::map<std::string, std::string>& defaults,
    const std::function<std::optional<std::string>(const char*)>& getenv);

// What `config show` prints: one "name = value" line per option, the token masked.
std::string describe_settings(const std::map<std::string, std::string>& options, bool token_kept);

// The SID Windows gives a service's virtual account ("NT SERVICE\<name>"): S-1-5-80- and the
// SHA-1 of the upper-cased name in UTF-16LE as five 32-bit numbers. ASCII names only.
std::string service_sid(std::string_view service_name);

// What each kept path is, for its access rules.
enum class DataPath {
  kRoot,      // %ProgramData%\Velloquin: the service may only look inside
  kWritable,  // state, work, logs: the service writes there
  kSettings,  // settings.json: administrators write it, the service only reads it
};
// The DACL of `path`: SYSTEM and Administrators have full control, the service account what it
// needs and nobody else anything; inherited rules from above are cut off.
std::string data_sddl(DataPath path, std::string_view service_sid);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velloquin::main
