// Structured logging: one logger per target, a fixed message text and name=value fields.
//
//   const auto& log = base::logger("velloquin_daemon::daemon");
//   VQ_INFO(log, "Connected to coordinator", {"url", url}, {"attempt", 3});
//
// Fields are formatted only when the event passes the filter. Safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

namespace velloquin::base {

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError, kOff };

// One name=value pair of an event. Text values that hold spaces, quotes or control
// characters are written quoted and escaped so a line stays one line.
class LogField {
 public:
  LogField(std::string_view name, std::string_view value);
  LogField(std::string_view name, const std::string& value)
      : LogField(name, std::string_view(value)) {}
  LogField(std::string_view name, const char* value) : LogField(name, std::string_view(value)) {}
  LogField(std::string_view name, bool value);
  LogField(std::string_view name, double value);
  LogField(std::string_view name, const std::vector<std::string>& values);
  template <typename Int,
            typename = std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>>>
  LogField(std::string_view name, Int value) : name_(name), text_(std::to_string(value)) {}
  template <typename T>
  LogField(std::string_view name, const std::optional<T>& value)
      : LogField(value ? LogField(name, *value) : LogField(name, std::string_view("-"))) {}

  std::string_view name() const { return name_; }
  const std::string& text() const { return text_; }

 private:
  std::string_view name_;
  std::string text_;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(LogLevel level) const = 0;
  virtual void write(LogLevel level, std::string_view message,
                     std::initializer_list<LogField> fields) const = 0;
};

// The logger for `target` (a module path such as "velloquin_daemon::daemon"). The returned
// reference lives for the whole process.
const Logger& logger(std::string_view target);

struct LogOptions {
  std::string filter = "info";  // e.g. "info,velloquin_daemon::executor=debug"
  bool color = true;
};

// Reads VELLOQUIN_LOG and NO_COLOR. A filter that does not parse falls back to "info" (the
// command line refuses it before anything runs; see log_filter_problem). Colour is used only
// when standard output is a terminal and NO_COLOR is unset or empty.
LogOptions log_options_from_env();

// What is wrong with a filter, for a usage error: names the part and the accepted levels.
// Empty when the filter is good. Targets must be this program's ("velloquin_daemon" and the
// names below it), so a mistyped level never passes as a target and silences the daemon.
std::string log_filter_problem(std::string_view filter);

// From now on every event goes to the file `path` (UTF-8) instead of standard output, each line
// as it is written. Past `max_bytes` the file becomes path.1 (its extension kept after the
// number), path.1 becomes path.2 and so on; at most `max_files` old files are kept, the oldest
// dropped.
Result<void> log_to_rotating_file(const std::string& path, std::uint64_t max_bytes,
                                  std::size_t max_files);

// Installs the filter and output format; call once before the first event. Loggers made
// before keep working and pick up the new filter.
void init_logging(const LogOptions& options);

// Parses a filter ("level", "target" or "target=level", comma-separated; a bare target takes
// every level). nullopt when it does not parse.
struct LogDirective {
  std::string target;  // empty: the default for every target
  LogLevel level;
};
std::optional<std::vector<LogDirective>> parse_log_filter(std::string_view filter);

// The level a filter gives `target`: the most specific directive whose target is the
// target itself or one of its `::` ancestors, else the default directive, else INFO.
LogLevel level_for(const std::vector<LogDirective>& directives, std::string_view target);

}  // namespace velloquin::base

#define VQ_LOG(logger_, level_, message_, ...)            \
  do {                                                    \
    const ::velloquin::base::Logger& vq_log_ = (logger_); \
    if (vq_log_.enabled(level_)) {                        \
      vq_log_.write(level_, message_, {__VA_ARGS__});     \
    }                                                     \
  } while (false)
#define VQ_TRACE(logger_, ...) VQ_LOG(logger_, ::velloquin::base::LogLevel::kTrace, __VA_ARGS__)
#define VQ_DEBUG(logger_, ...) VQ_LOG(logger_, ::velloquin::base::LogLevel::kDebug, __VA_ARGS__)
#define VQ_INFO(logger_, ...) VQ_LOG(logger_, ::velloquin::base::LogLevel::kInfo, __VA_ARGS__)
#define VQ_WARN(logger_, ...) VQ_LOG(logger_, ::velloquin::base::LogLevel::kWarn, __VA_ARGS__)
#define VQ_ERROR(logger_, ...) VQ_LOG(logger_, ::velloquin::base::LogLevel::kError, __VA_ARGS__)
