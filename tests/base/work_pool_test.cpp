#include "base/work_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/retry_timing.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;

TEST(WorkPoolTest, ResultsComeBackInCompletionOrderWithEveryError) {
  std::promise<void> first_may_finish;
  std::shared_future<void> gate = first_may_finish.get_future().share();
  WorkPool<int> pool(3, "t");
  pool.submit([gate](std::stop_token) {
    gate.wait();
    return 10;
  });
  pool.submit([](std::stop_token) -> int { throw std::runtime_error("job 1 failed"); });
  pool.submit([](std::stop_token) { return 12; });

  std::vector<std::size_t> order;
  std::set<int> values;
  std::string error;
  for (int taken = 0; auto done = pool.next(); ++taken) {
    order.push_back(done->index);
    if (done->error) {
      try {
        std::rethrow_exception(done->error);
      } catch (const std::runtime_error& e) {
        error = e.what();
      }
    } else {
      values.insert(*done->value);
    }
    if (taken == 1) first_may_finish.set_value();  // the slow job ends only after the other two
  }
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.back(), 0u);
  EXPECT_EQ(error, "job 1 failed");
  EXPECT_EQ(values, (std::set<int>{10, 12}));
}

TEST(WorkPoolTest, NeverRunsMoreJobsAtOnceThanItHasThreads) {
  std::atomic<int> running{0}, most{0};
  WorkPool<int> pool(3, "bounded");
  for (int i = 0; i < 30; ++i)
    pool.submit([&](std::stop_token) {
      int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(1ms);
      --running;
      return 0;
    });
  int finished = 0;
  while (pool.next()) ++finished;
  EXPECT_EQ(finished, 30);
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 2);
}

TEST(WorkPoolTest, AStopKeepsQueuedJobsFromStartingAndStillHandsOutRunningOnes) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  WorkPool<int> pool(2, "stop");
  for (int i = 0; i < 6; ++i)
    pool.submit([&, gate](std::stop_token) {
      ++started;
      gate.wait();
      return 1;
    });
  while (started.load() < 2) std::this_thread::sleep_for(1ms);
  pool.request_stop();
  EXPECT_TRUE(pool.stop_token().stop_requested());
  release.set_value();
  int handed_out = 0;
  while (auto done = pool.next()) handed_out += *done->value;
  EXPECT_EQ(handed_out, 2);
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(pool.not_started(), 4u);
  pool.submit([](std::stop_token) { return 1; });  // after a stop nothing starts
  EXPECT_FALSE(pool.next());
  EXPECT_EQ(pool.not_started(), 5u);
}

TEST(WorkPoolTest, LeavingByAnExceptionJoinsEveryThreadAndTellsJobsToStop) {
  std::atomic<int> started{0}, stopped_seen{0};
  try {
    WorkPool<int> pool(2, "leave");
    for (int i = 0; i < 4; ++i)
      pool.submit([&](std::stop_token stop) {
        ++started;
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        ++stopped_seen;
        return 0;
      });
    while (started.load() < 2) std::this_thread::sleep_for(1ms);
    throw std::runtime_error("owner failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(stopped_seen.load(), 2);  // the two queued jobs never started
}

TEST(WorkPoolTest, StoppingOnAnErrorKeepsTheFailedJobsThreadFromTheNextJob) {
  WorkPool<int> pool(1, "fail", /*stop_on_error=*/true);
  std::atomic<int> ran{0};
  pool.submit([&](std::stop_token) -> int {
    ++ran;
    throw std::runtime_error("first");
  });
  for (int i = 0; i < 3; ++i)
    pool.submit([&](std::stop_token) {
      ++ran;
      return 0;
    });
  auto done = pool.next();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->error);
  EXPECT_FALSE(pool.next());
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(pool.not_started(), 3u);
}

TEST(WorkPoolTest, ThreadsCarryThePoolsName) {
  WorkPool<std::string> pool(2, "digest");
  for (int i = 0; i < 8; ++i) pool.submit([](std::stop_token) { return current_thread_name(); });
  std::set<std::string> names;
  while (auto done = pool.next()) names.insert(*done->value);
  for (const std::string& name : names) EXPECT_TRUE(name == "digest_0" || name == "digest_1") << name;
  EXPECT_NE(current_thread_name().rfind("digest", 0), 0u);
}

TEST(WorkPoolTest, AnEmptyPoolHasNothingToHandOut) {
  WorkPool<int> pool(4, "empty");
  EXPECT_FALSE(pool.next());
}

TEST(RetryTimingTest, TheRealWaitEndsEarlyOnAStop) {
  RetryTiming timing = RetryTiming::real();
  std::stop_source stop;
  auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(timing.wait(30.0, stop.get_token()));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(timing.wait(0.0, std::stop_token{}));
  for (int i = 0; i < 100; ++i) {
    double drawn = timing.uniform(2.0, 3.0);
    EXPECT_GE(drawn, 2.0);
    EXPECT_LE(drawn, 3.0);
  }
}

}  // namespace
}  // namespace drovik
