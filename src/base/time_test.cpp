/*
 * Checks the two text renderings people see: utc_text on the epoch and on fixed moments, and
 * span_text on a table of spans. Each span case is run through span_text, including the boundaries
 * where a unit appears or drops out and a negative span.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

namespace velloquin::base {
namespace {

using namespace std::chrono_literals;

TEST(UtcText, ShowsTheMomentInUtc) {
  const std::chrono::system_clock::time_point epoch{};
  EXPECT_EQ(utc_text(epoch), "1970-01-01 00:00:00 UTC");
  // 2026-12-15 01:55:19 UTC, and the last second of a leap year's day 366.
  EXPECT_EQ(utc_text(epoch + 1'797'299'719s), "2026-12-15 01:55:19 UTC");
  // The 999 ms must be cut off rather than rounded up, or this moment would print as the next
  // year's first second.
  EXPECT_EQ(utc_text(epoch + 1'735'689'599s + 999ms), "2024-12-31 23:59:59 UTC");
}

TEST(SpanText, TwoUnitsAtMost) {
  const std::pair<std::chrono::seconds, const char*> cases[] = {
      {0s, "0 s"},     {59s, "59 s"},         {60s, "1 min"},           {61s, "1 min 1 s"},
      {3'600s, "1 h"}, {3'661s, "1 h 1 min"}, {86'399s, "23 h 59 min"}, {90'000s, "1 d 1 h"},
      {-5s, "0 s"},
  };
  // Streaming the count makes a failing expectation name which span it was.
  for (const auto& [span, text] : cases) EXPECT_EQ(span_text(span), text) << span.count();
}

}  // namespace
}  // namespace velloquin::base
