// Prometheus text rendering of the registry.
#include "metrics/registry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace velloquin::metrics {
namespace {

// Escapes only backslash and newline, as Prometheus HELP text requires; quotes pass through as
// they are.
std::string escape_help(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// {a="x",b="y"} with an extra pair appended (the histogram's le); empty when there are none.
std::string label_text(const std::vector<std::string>& names,
                       const std::vector<std::string>& values, std::string_view extra_name = {},
                       std::string_view extra_value = {}) {
  std::string out;
  // values must have at least as many entries as names; each value is escaped, and the names are
  // written as they are.
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += out.empty() ? "{" : ",";
    out += names[i] + "=\"" + escape_label_value(values[i]) + "\"";
  }
  if (!extra_name.empty()) {
    out += out.empty() ? "{" : ",";
    out += std::string(extra_name) + "=\"" + std::string(extra_value) + "\"";
  }
  if (!out.empty()) out += "}";
  return out;
}

// Writes the HELP and TYPE lines that come before a family's samples.
void header(std::string& out, const std::string& name, const std::string& help, const char* type) {
  out += "# HELP " + name + " " + escape_help(help) + "\n";
  out += "# TYPE " + name + " " + type + "\n";
}

}  // namespace

// There is one more count than bounds: the last slot holds values above every bound, which the
// rendered +Inf bucket includes. Sorting after the allocation is fine, because its size depends
// only on the number of bounds.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {
  std::sort(bounds_.begin(), bounds_.end());
}

void Histogram::observe(double v) noexcept {
  // lower_bound finds the first bound that is not less than v, so a value equal to a bound counts
  // in that bound's bucket: with bounds {1, 5}, 5 goes to slot 1 and 7 to slot 2.
  const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  counts_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
  // The count and sum are separate relaxed atomics, so a snapshot taken while an observation is in
  // progress may see one without the other.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.bounds = bounds_;
  std::uint64_t running = 0;
  // Running totals give Prometheus's cumulative buckets: counts {2, 0, 1} become {2, 2, 3}, and
  // the last entry is the total number of observations.
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::string format_value(double v) {
  // NaN and infinities are spelled the way the Prometheus text format spells them; to_chars writes
  // the shortest text that parses back to v.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

std::string escape_label_value(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Families are appended in the order they are registered, and that order is the order of the
// output. A family without labels gets its single child here, so it renders as 0 before it is ever
// updated.
Family<Counter>& Registry::counter(std::string name, std::string help,
                                   std::vector<std::string> label_names) {
  std::lock_guard lock(mutex_);
  counters_.push_back(
      std::make_unique<Family<Counter>>(std::move(name), std::move(help), std::move(label_names)));
  order_.emplace_back(counters_.back().get());
  if (counters_.back()->label_names().empty()) counters_.back()->with({});
  return *counters_.back();
}

Family<Gauge>& Registry::gauge(std::string name, std::string help,
                               std::vector<std::string> label_names) {
  std::lock_guard lock(mutex_);
  gauges_.push_back(
      std::make_unique<Family<Gauge>>(std::move(name), std::move(help), std::move(label_names)));
  order_.emplace_back(gauges_.back().get());
  if (gauges_.back()->label_names().empty()) gauges_.back()->with({});
  return *gauges_.back();
}

Family<Histogram>& Registry::histogram(std::string name, std::string help,
                                       std::vector<double> bounds,
                                       std::vector<std::string> label_names) {
  std::lock_guard lock(mutex_);
  histograms_.push_back(std::make_unique<Family<Histogram>>(
      std::move(name), std::move(help), std::move(label_names), std::move(bounds)));
  order_.emplace_back(histograms_.back().get());
  if (histograms_.back()->label_names().empty()) histograms_.back()->with({});
  return *histograms_.back();
}

// Holds the registry mutex for the whole rendering, so no family can be registered partway through
// it.
std::string Registry::render() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& entry : order_) {
    if (auto* const* c = std::get_if<Family<Counter>*>(&entry)) {
      const auto& f = **c;
      header(out, f.name(), f.help(), "counter");
      f.each([&](const std::vector<std::string>& values, const Counter& child) {
        out += f.name() + label_text(f.label_names(), values) + " " +
               std::to_string(child.value()) + "\n";
      });
    } else if (auto* const* g = std::get_if<Family<Gauge>*>(&entry)) {
      const auto& f = **g;
      header(out, f.name(), f.help(), "gauge");
      f.each([&](const std::vector<std::string>& values, const Gauge& child) {
        out += f.name() + label_text(f.label_names(), values) + " " + format_value(child.value()) +
               "\n";
      });
    } else {
      const auto& f = *std::get<Family<Histogram>*>(entry);
      header(out, f.name(), f.help(), "histogram");
      auto lines = [&](const std::vector<std::string>& values, const Histogram::Snapshot& s) {
        for (std::size_t i = 0; i <= s.bounds.size(); ++i) {
          // The final bucket is labelled "+Inf" and counts every observation, including those
          // above the highest bound.
          const std::string le = i < s.bounds.size() ? format_value(s.bounds[i]) : "+Inf";
          out += f.name() + "_bucket" + label_text(f.label_names(), values, "le", le) + " " +
                 std::to_string(s.cumulative[i]) + "\n";
        }
        const std::string labels = label_text(f.label_names(), values);
        out += f.name() + "_sum" + labels + " " + format_value(s.sum) + "\n";
        // The count is the last cumulative bucket, so it always agrees with the +Inf line above
        // it.
        out += f.name() + "_count" + labels + " " + std::to_string(s.cumulative.back()) + "\n";
      };
      f.each([&](const std::vector<std::string>& values, const Histogram& child) {
        lines(values, child.snapshot());
      });
    }
  }
  return out;
}

}  // namespace velloquin::metrics
