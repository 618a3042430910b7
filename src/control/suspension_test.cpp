// The suspension state reaches every task's own watch, in order, and a finished task's watch
// leaves the registry.
#include "control/suspension.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace velloquin::control {
namespace {

TEST(Suspension, EachSubscriberFollowsTheStateUntilItGoes) {
  Suspension s;
  auto early = s.subscribe();
  EXPECT_FALSE(early.watch.get());

  s.set(true);
  EXPECT_TRUE(early.watch.changed());
  EXPECT_TRUE(early.watch.get());
  auto late = s.subscribe();  // starts at the state now, with nothing pending
  EXPECT_TRUE(late.watch.get());
  EXPECT_FALSE(late.watch.changed());

  s.set(true);  // unchanged: nobody is woken
  EXPECT_FALSE(early.watch.changed());

  {
    std::optional<Suspension::Subscription> gone(s.subscribe());
    auto moved = std::move(*gone);
    gone.reset();  // the moved-from one unsubscribes nothing
    s.set(false);
    EXPECT_FALSE(moved.watch.get());
  }
  // The scope's subscription is gone; the others still follow.
  s.set(true);
  EXPECT_TRUE(early.watch.get());
  EXPECT_TRUE(late.watch.get());
  EXPECT_TRUE(s.suspended());
}

TEST(Suspension, AnEndedSubscriptionClosesItsWatch) {
  Suspension s;
  base::Watch<bool>::Receiver kept;
  {
    auto sub = s.subscribe();
    kept = sub.watch;
    kept.get();
    EXPECT_FALSE(kept.changed());
  }
  EXPECT_TRUE(kept.changed());  // its sender left the registry
  s.set(true);
  EXPECT_FALSE(kept.get());
}

}  // namespace
}  // namespace velloquin::control
