// Logging on spdlog: a shared colour-aware stdout sink, one spdlog logger per target.
#include "base/log.hpp"

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace velloquin::base {
namespace {

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return spdlog::level::trace;
    case LogLevel::kDebug:
      return spdlog::level::debug;
    case LogLevel::kInfo:
      return spdlog::level::info;
    case LogLevel::kWarn:
      return spdlog::level::warn;
    case LogLevel::kError:
      return spdlog::level::err;
    case LogLevel::kOff:
      break;
  }
  return spdlog::level::off;
}

// The level column, upper case and right-aligned to five characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view text = "?????";
    switch (msg.level) {
      case spdlog::level::trace:
        text = "TRACE";
        break;
      case spdlog::level::debug:
        text = "DEBUG";
        break;
      case spdlog::level::info:
        text = " INFO";
        break;
      case spdlog::level::warn:
        text = " WARN";
        break;
      case spdlog::level::err:
        text = "ERROR";
        break;
      case spdlog::level::critical:
        text = "ERROR";
        break;
      default:
        break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '"' || c == '\\') return true;
  }
  return false;
}

std::string quote(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

class SpdLogger;

// Process-wide state: the sink, the active filter and every logger made so far.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> console;
  // What every logger writes to: the console, or the log file instead.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink;
  bool to_file = false;
  std::vector<LogDirective> directives{{"", LogLevel::kInfo}};
  std::map<std::string, std::unique_ptr<SpdLogger>, std::less<>> loggers;

  Registry()
      : console(std::make_shared<spdlog::sinks::stdout_color_sink_mt>()),
        sink(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    sink->add_sink(console);
    configure_sink(true);
  }
  static std::unique_ptr<spdlog::formatter> line_format() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc,
                                                                 std::string("\n"));
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    return formatter;
  }
  void configure_sink(bool color) {
    console->set_formatter(line_format());
    // `automatic` colours only a terminal: escapes never reach a file or a pipe.
    console->set_color_mode(color ? spdlog::color_mode::automatic : spdlog::color_mode::never);
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

class SpdLogger final : public Logger {
 public:
  SpdLogger(std::string target, std::shared_ptr<spdlog::sinks::sink> sink, LogLevel level)
      : impl_(std::move(target), std::move(sink)) {
    impl_.set_level(to_spdlog(level));
  }
  // A file is read by someone else while the daemon runs (or after it crashed): every line
  // reaches it at once.
  void flush_every_line() { impl_.flush_on(spdlog::level::trace); }
  bool enabled(LogLevel level) const override {
    return level != LogLevel::kOff && impl_.should_log(to_spdlog(level));
  }
  void write(LogLevel level, std::string_view message,
             std::initializer_list<LogField> fields) const override {
    std::string line(message);
    for (const LogField& f : fields) {
      line += ' ';
      line += f.name();
      line += '=';
      line += f.text();
    }
    // spdlog's log() is const-incorrect; logging itself does not change the logger's state.
    const_cast<spdlog::logger&>(impl_).log(to_spdlog(level), std::string_view(line));
  }
  void set_level(LogLevel level) { impl_.set_level(to_spdlog(level)); }

 private:
  spdlog::logger impl_;
};

std::optional<LogLevel> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "trace") return LogLevel::kTrace;
  if (lower == "debug") return LogLevel::kDebug;
  if (lower == "info") return LogLevel::kInfo;
  if (lower == "warn" || lower == "warning") return LogLevel::kWarn;
  if (lower == "error") return LogLevel::kError;
  if (lower == "off") return LogLevel::kOff;
  return std::nullopt;
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kRoot = "velloquin_daemon";
constexpr const char* kLevels = "trace, debug, info, warn, error, off";

bool is_our_target(std::string_view target) {
  if (target == kRoot) return true;
  if (!target.starts_with(kRoot) || target.substr(kRoot.size(), 2) != "::") return false;
  return target.find_first_of(" \t\"=") == std::string_view::npos;
}

}  // namespace

LogField::LogField(std::string_view name, std::string_view value)
    : name_(name), text_(needs_quotes(value) ? quote(value) : std::string(value)) {}

LogField::LogField(std::string_view name, bool value)
    : name_(name), text_(value ? "true" : "false") {}

LogField::LogField(std::string_view name, double value) : name_(name) {
  if (std::isfinite(value)) {
    text_ = fmt::format("{}", value);
  } else {
    text_ = std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  }
}

LogField::LogField(std::string_view name, const std::vector<std::string>& values) : name_(name) {
  text_ = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text_ += ", ";
    text_ += quote(values[i]);
  }
  text_ += "]";
}

std::optional<std::vector<LogDirective>> parse_log_filter(std::string_view filter) {
  std::vector<LogDirective> out;
  while (!filter.empty()) {
    const std::size_t comma = filter.find(',');
    std::string_view part = strip(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view() : filter.substr(comma + 1);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        out.push_back({"", *level});
      } else {
        // A bare target enables everything for it, as filter syntaxes commonly do.
        if (!is_our_target(part)) return std::nullopt;
        out.push_back({std::string(part), LogLevel::kTrace});
      }
      continue;
    }
    std::string_view target = strip(part.substr(0, eq));
    auto level = parse_level(strip(part.substr(eq + 1)));
    if (!is_our_target(target) || !level) return std::nullopt;
    out.push_back({std::string(target), *level});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

LogLevel level_for(const std::vector<LogDirective>& directives, std::string_view target) {
  std::optional<LogLevel> fallback;
  std::size_t best_len = 0;
  std::optional<LogLevel> best;
  for (const LogDirective& d : directives) {
    if (d.target.empty()) {
      fallback = d.level;
      continue;
    }
    const bool matches = target == d.target || (target.size() > d.target.size() &&
                                                target.substr(0, d.target.size()) == d.target &&
                                                target.substr(d.target.size(), 2) == "::");
    if (matches && d.target.size() >= best_len) {
      best_len = d.target.size();
      best = d.level;
    }
  }
  if (best) return *best;
  // A filter that only raises one target's level leaves the others at the usual INFO.
  return fallback.value_or(LogLevel::kInfo);
}

std::string log_filter_problem(std::string_view filter) {
  const std::string accepted = std::string("; accepted: a level (") + kLevels +
                               "), or TARGET=LEVEL with TARGET velloquin_daemon or a name below "
                               "it, comma-separated (e.g. info,velloquin_daemon::executor=debug)";
  if (strip(filter).empty()) return "VELLOQUIN_LOG is empty" + accepted;
  std::string_view rest = filter;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view part = strip(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (part.empty()) continue;
    if (!parse_log_filter(part)) {
      return "VELLOQUIN_LOG: unknown level or target '" + std::string(part) + "'" + accepted;
    }
  }
  return {};
}

LogOptions log_options_from_env() {
  LogOptions options;
  if (const char* f = std::getenv("VELLOQUIN_LOG"); f != nullptr && parse_log_filter(f)) {
    options.filter = f;
  }
  const char* no_color = std::getenv("NO_COLOR");
  options.color = no_color == nullptr || *no_color == '\0';
  return options;
}

void init_logging(const LogOptions& options) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto parsed = parse_log_filter(options.filter);
  r.directives = parsed ? std::move(*parsed) : std::vector<LogDirective>{{"", LogLevel::kInfo}};
  r.configure_sink(options.color);
  for (auto& [target, l] : r.loggers) l->set_level(level_for(r.directives, target));
}

const Logger& logger(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto made =
        std::make_unique<SpdLogger>(std::string(target), r.sink, level_for(r.directives, target));
    if (r.to_file) made->flush_every_line();
    it = r.loggers.emplace(std::string(target), std::move(made)).first;
  }
  return *it->second;
}

Result<void> log_to_rotating_file(const std::string& path, std::uint64_t max_bytes,
                                  std::size_t max_files) {
  std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> file;
  try {
    file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        path, static_cast<std::size_t>(max_bytes), max_files);
  } catch (const std::exception& e) {
    return Error(e.what()).wrap("failed to open the log file " + path);
  }
  file->set_formatter(Registry::line_format());
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.sink->set_sinks({std::move(file)});
  r.to_file = true;
  for (auto& [target, l] : r.loggers) l->flush_every_line();
  return {};
}

}  // namespace velloquin::base
