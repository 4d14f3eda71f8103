/*
 * Tests drive SpinnerTicker through Ticks, a mutex-guarded record of the generation numbers its
 * callback delivers from the ticker's thread. Each test waits on that record's condition variable
 * rather than sleeping a fixed time. They check four things: ticks come only between start and
 * stop and carry the generation given to start; the first tick waits a full interval; destroying
 * the ticker doesn't wait out the interval; and a callback may stop the ticker from inside a tick.
 */
#include "app/spinner_ticker.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace drovik {
namespace {

using namespace std::chrono_literals;

// Collects the ticks the ticker thread delivers.
class Ticks {
 public:
  // Runs on the ticker's thread; notify_all wakes any wait_for_count so it checks the new size.
  void add(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    seen_.push_back(generation);
    changed_.notify_all();
  }
  // False if fewer than count ticks arrived within limit; the predicate also covers ticks that
  // landed before the wait began and spurious wake-ups.
  bool wait_for_count(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
  }
  // Returns a copy, so callers can inspect it without holding the lock while ticks keep coming.
  std::vector<std::uint64_t> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> seen_;
};

TEST(SpinnerTicker, TicksOnlyWhileStartedWithTheGenerationItWasStartedFor) {
  Ticks ticks;
  SpinnerTicker ticker(10ms, [&](std::uint64_t generation) { ticks.add(generation); });
  // 50ms is five intervals of 10ms, so any tick before start would show up here.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ticks.seen().empty()) << "ticked before any start";

  ticker.start(7);
  ASSERT_TRUE(ticks.wait_for_count(3));
  ticker.stop();
  const std::size_t at_stop = ticks.seen().size();
  std::this_thread::sleep_for(60ms);
  // One tick may have been under way as stop() ran; no more than that.
  EXPECT_LE(ticks.seen().size(), at_stop + 1);

  // Measured after the pause, so a tick that raced stop() is counted with generation 7; every tick
  // from here on must carry 8.
  const std::size_t before_restart = ticks.seen().size();
  ticker.start(8);
  ASSERT_TRUE(ticks.wait_for_count(before_restart + 2));
  ticker.stop();
  std::vector<std::uint64_t> seen = ticks.seen();
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i < before_restart ? 7u : 8u) << "tick " << i;
}

TEST(SpinnerTicker, TheFirstTickComesAnIntervalAfterTheStart) {
  Ticks ticks;
  SpinnerTicker ticker(200ms, [&](std::uint64_t generation) { ticks.add(generation); });
  const auto started = std::chrono::steady_clock::now();
  ticker.start(1);
  ASSERT_TRUE(ticks.wait_for_count(1));
  // With a 200ms interval, an elapsed time of at least 200ms shows start() does not tick at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

TEST(SpinnerTicker, EndsWithoutWaitingOutItsInterval) {
  const auto started = std::chrono::steady_clock::now();
  {
    // If the destructor waited out this 10s interval, the block would take about 10s, far past the
    // 2s bound.
    SpinnerTicker ticker(10s, [](std::uint64_t) {});
    ticker.start(1);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(SpinnerTicker, ATickMayStopTheTicker) {
  Ticks ticks;
  SpinnerTicker* self = nullptr;
  SpinnerTicker ticker(5ms, [&](std::uint64_t generation) {
    ticks.add(generation);
    // self is set before start(), so it is non-null by the first tick; stop() is called here from
    // the ticker's own thread.
    self->stop();
  });
  self = &ticker;
  ticker.start(3);
  ASSERT_TRUE(ticks.wait_for_count(1));
  std::this_thread::sleep_for(50ms);
  // Exactly one tick: after 50ms, ten 5ms intervals, no second tick came.
  EXPECT_EQ(ticks.seen(), std::vector<std::uint64_t>{3});
}

}  // namespace
}  // namespace drovik
