// Cooperative interruption: polls stop a call only under a scope, at most
// once per interval, and across a parallel step.
#include "core/base/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/platform/worker_pool.h"

namespace pelrin {
namespace {

using std::chrono::milliseconds;

// Counts each call through the int behind the context pointer and always asks to stop; `never`
// below counts the same way but never asks, so a test can tell how often a scope ran its check.
bool always(void* calls) {
  ++*static_cast<int*>(calls);
  return true;
}
bool never(void* calls) {
  ++*static_cast<int*>(calls);
  return false;
}

TEST(Interrupt, PollWithoutScopeDoesNothing) { EXPECT_NO_THROW(poll_interrupt()); }

TEST(Interrupt, CheckRunsOncePerIntervalAndStops) {
  int calls = 0;
  {
    // A zero interval makes every poll run the check, which gives the five calls counted below.
    InterruptScope scope(&never, &calls, milliseconds(0));
    for (int i = 0; i < 5; ++i) poll_interrupt();
  }
  EXPECT_EQ(calls, 5);
  calls = 0;
  {
    // With an hour-long interval none of the thousand polls reaches the check, so the interval
    // must pass before the first check, not just between checks.
    InterruptScope scope(&never, &calls, std::chrono::hours(1));
    for (int i = 0; i < 1000; ++i) poll_interrupt();
  }
  EXPECT_EQ(calls, 0);
  {
    InterruptScope scope(&always, &calls, milliseconds(0));
    EXPECT_THROW(poll_interrupt(), Interrupted);
  }
  EXPECT_NO_THROW(poll_interrupt());  // the scope is gone
}

TEST(Interrupt, StopsAParallelStepAndSerialPieces) {
  int calls = 0;
  InterruptScope scope(&always, &calls, milliseconds(0));
  std::atomic<std::size_t> done{0};
  // The check fires during the loop, so some of the million indices never run.
  EXPECT_THROW(platform::parallel_for(1'000'000, [&](std::size_t) { ++done; }, 1000), Interrupted);
  EXPECT_LT(done.load(), 1'000'000u);
  std::size_t serial = 0;
  EXPECT_THROW(
      platform::for_chunks(1000, 10, false, [&](std::size_t b, std::size_t e) { serial += e - b; }),
      Interrupted);
  // Not one chunk body ran, so the serial path polls before its first chunk.
  EXPECT_EQ(serial, 0u);
}

}  // namespace
}  // namespace pelrin
