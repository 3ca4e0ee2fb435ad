#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/util/foreground.h"

using namespace std::chrono;
using velmo::foreground::Scope;
using velmo::foreground::yield_to_foreground;

// Background work waits while a scan is under way, never past its limit, and
// not at all when nothing is.
TEST(Foreground, BackgroundWorkWaitsForAScanUnderWayUpToItsLimit) {
  EXPECT_EQ(yield_to_foreground(milliseconds(1000)), milliseconds(0));

  const auto t0 = steady_clock::now();
  std::thread scan([] {
    const Scope outer;
    const Scope inner;  // nested: the scan is over when both are
    std::this_thread::sleep_for(milliseconds(150));
  });
  while (!velmo::foreground::busy()) std::this_thread::yield();
  const milliseconds waited = yield_to_foreground(milliseconds(5000));
  scan.join();
  EXPECT_GE(duration_cast<milliseconds>(steady_clock::now() - t0), milliseconds(150));
  EXPECT_LT(waited, milliseconds(3000)) << "woken when the scan ended, not at the limit";
  EXPECT_FALSE(velmo::foreground::busy());

  const Scope endless;
  const auto t1 = steady_clock::now();
  yield_to_foreground(milliseconds(60));
  const auto took = duration_cast<milliseconds>(steady_clock::now() - t1);
  EXPECT_GE(took, milliseconds(60));
  EXPECT_LT(took, milliseconds(2000));
}
