/*
 * Checks the registry through render() and the instruments: the exact Prometheus text for each
 * kind, with escaping, child order and buckets; a zero sample from unlabelled families before any
 * update; formatting of special doubles; and four threads updating one counter family and one
 * histogram without losing an update.
 */
#include "metrics/registry.hpp"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velloquin::metrics {
namespace {

TEST(MetricsRegistry, RendersEachKindInPrometheusText) {
  Registry r;
  auto& tasks = r.counter("t_total", "Tasks\\ended\nhere", {"runtime", "outcome"});
  tasks.with({"wasm", "success"}).add(3);
  // The value holds a quote, a backslash and a line feed, all escaped in the output; "py" sorts
  // before "wasm" and children render in label-value order, so this sample comes first.
  tasks.with({"py\"th\\on\n", "TIMEOUT"}).add();
  r.gauge("g", "A gauge").with({}).set(-1.5);
  // Bounds are passed as {1, 0.5}, yet the expected buckets run 0.5 and then 1.
  auto& h = r.histogram("d_seconds", "Durations", {1, 0.5}, {"runtime"});
  h.with({"wasm"}).observe(0.5);  // on a bound: counts in that bucket
  h.with({"wasm"}).observe(0.75);
  // Above every bound, so only +Inf counts it: cumulative 1, 2, 3, and sum 0.5 + 0.75 + 7 = 8.25.
  h.with({"wasm"}).observe(7);
  // A labelled family that is never used renders its HELP and TYPE lines and no sample.
  r.counter("labelled_total", "Never used", {"x"});

  EXPECT_EQ(r.render(),
            "# HELP t_total Tasks\\\\ended\\nhere\n"
            "# TYPE t_total counter\n"
            "t_total{runtime=\"py\\\"th\\\\on\\n\",outcome=\"TIMEOUT\"} 1\n"
            "t_total{runtime=\"wasm\",outcome=\"success\"} 3\n"
            "# HELP g A gauge\n"
            "# TYPE g gauge\n"
            "g -1.5\n"
            "# HELP d_seconds Durations\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{runtime=\"wasm\",le=\"0.5\"} 1\n"
            "d_seconds_bucket{runtime=\"wasm\",le=\"1\"} 2\n"
            "d_seconds_bucket{runtime=\"wasm\",le=\"+Inf\"} 3\n"
            "d_seconds_sum{runtime=\"wasm\"} 8.25\n"
            "d_seconds_count{runtime=\"wasm\"} 3\n"
            "# HELP labelled_total Never used\n"
            "# TYPE labelled_total counter\n");
}

TEST(MetricsRegistry, UnlabelledFamiliesShowZeroBeforeTheirFirstUpdate) {
  Registry r;
  r.counter("c_total", "c");
  r.histogram("h", "h", {1});
  EXPECT_EQ(r.render(),
            "# HELP c_total c\n# TYPE c_total counter\nc_total 0\n"
            "# HELP h h\n# TYPE h histogram\nh_bucket{le=\"1\"} 0\nh_bucket{le=\"+Inf\"} 0\n"
            "h_sum 0\nh_count 0\n");
}

TEST(MetricsRegistry, FormatsSpecialValues) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{0, "0"},
                        {42, "42"},
                        {0.1, "0.1"},
                        {1e21, "1e+21"},
                        {std::numeric_limits<double>::infinity(), "+Inf"},
                        {-std::numeric_limits<double>::infinity(), "-Inf"},
                        {std::nan(""), "NaN"}};
  for (const Case& c : cases) EXPECT_EQ(format_value(c.value), c.text) << c.text;
}

TEST(MetricsRegistry, ConcurrentUpdatesLoseNothing) {
  Registry r;
  auto& family = r.counter("n_total", "n", {"k"});
  auto& hist = r.histogram("h", "h", {10}).with({});
  constexpr int kThreads = 4;
  constexpr int kEach = 100'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        family.with({t % 2 == 0 ? "even" : "odd"}).add();
        hist.observe(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Threads 0 and 2 add to "even" and threads 1 and 3 to "odd", so the two children must total 4 ×
  // 100,000 = 400,000.
  EXPECT_EQ(family.with({"even"}).value() + family.with({"odd"}).value(), kThreads * kEach);
  const auto snap = hist.snapshot();
  EXPECT_EQ(snap.cumulative.back(), static_cast<std::uint64_t>(kThreads * kEach));
  // Every observation is 1, so the sum equals the count, 400,000, which a double holds exactly.
  EXPECT_EQ(snap.sum, kThreads * kEach);
}

}  // namespace
}  // namespace velloquin::metrics
