/*
 * Exercises WorkPool, a fixed set of named threads that runs submitted jobs, each given a stop
 * token, and hands each completion back through next() in the order the jobs finish, with its
 * index and either a value or an error. Promises and shared futures act as gates that force a
 * finishing order, and atomics count what ran. The tests check that request_stop, stop_on_error
 * and leaving scope keep queued jobs from starting while running ones are still handed out. They
 * also check how drain sends completions to a take callback and failures to a first-failure or
 * later-failure handler. The last test checks RetryTiming's stoppable wait and its uniform draw.
 */
#include "base/work_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/retry_timing.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;

TEST(WorkPoolTest, ResultsComeBackInCompletionOrderWithEveryError) {
  std::promise<void> first_may_finish;
  std::shared_future<void> gate = first_may_finish.get_future().share();
  WorkPool<int> pool(3, "t");
  // Job 0 blocks on the gate until the loop below has taken two completions.
  pool.submit([gate](std::stop_token) {
    gate.wait();
    return 10;
  });
  pool.submit([](std::stop_token) -> int { throw std::runtime_error("job 1 failed"); });
  pool.submit([](std::stop_token) { return 12; });

  std::vector<std::size_t> order;
  std::set<int> values;
  std::string error;
  // taken counts the completions already handled. The gate opens after the second one, so job 0
  // must come back third and last.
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
      // Raises most to now. A failed compare-exchange reloads seen, so the loop ends once most is
      // at least now, even when threads race.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // The sleep keeps jobs overlapping, so the lower bound of 2 on the peak shows that jobs
      // really ran in parallel.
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
  // 4 is the 6 submitted jobs minus the 2 that started. The submit below makes it 5.
  EXPECT_EQ(pool.not_started(), 4u);
  pool.submit([](std::stop_token) { return 1; });  // after a stop nothing starts
  EXPECT_FALSE(pool.next());
  EXPECT_EQ(pool.not_started(), 5u);
}

TEST(WorkPoolTest, LeavingByAnExceptionJoinsEveryThreadAndTellsJobsToStop) {
  std::atomic<int> started{0}, stopped_seen{0};
  try {
    // The pool is destroyed while unwinding from the throw. Its destructor must stop the jobs'
    // tokens and join; otherwise the two running jobs would loop forever.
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
  // With one thread and stop_on_error, job 0's throw stops the pool before that thread can take
  // job 1, so only one job runs and three stay unstarted.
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

// drain: job 0 fails in `take` while job 1 (on the other thread) is under way; the rest
// wait behind them.
TEST(WorkPoolDrainTest, TheFirstFailureStopsThePoolAndTheJobsUnderWayAreStillTaken) {
  std::promise<void> second_started, release;
  std::shared_future<void> gate = release.get_future().share();
  WorkPool<int> pool(2, "drain");
  // Job 0 waits until job 1 has started, so job 1 is under way on the other thread when take
  // rejects job 0.
  pool.submit([started = second_started.get_future().share()](std::stop_token) {
    started.wait();
    return -1;
  });
  pool.submit([&second_started, gate](std::stop_token) {
    second_started.set_value();
    gate.wait();
    return -2;
  });
  for (int i = 2; i < 6; ++i)
    pool.submit([gate, i](std::stop_token) {
      gate.wait();  // at most one of these starts: on job 0's thread, before the stop
      return i;
    });

  std::vector<int> taken;
  std::vector<std::size_t> first, later;
  try {
    // drain takes three callbacks: take for each completion, a handler for the first failure and a
    // handler for each later failure.
    pool.drain(
        [&](WorkPool<int>::Completion& done) {
          taken.push_back(*done.value);
          // Both gated jobs return negatives, so take throws for job 0 and again for job 1.
          if (*done.value < 0) throw std::runtime_error("rejected " + std::to_string(done.index));
        },
        [&](std::size_t index, const std::exception& error) {
          first.push_back(index);
          EXPECT_TRUE(pool.stop_requested()) << "the pool stops before the failure is reported";
          // Opening the gate lets job 1 and any job that already started finish, so drain can
          // still hand them out after the stop.
          release.set_value();
          // drain throws whatever this handler throws, so the catch below sees "wrapped rejected
          // 0" with take's exception nested inside.
          std::throw_with_nested(std::runtime_error(std::string("wrapped ") + error.what()));
        },
        [&](std::size_t index, const std::exception&) { later.push_back(index); });
    ADD_FAILURE() << "the first failure was not thrown";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "wrapped rejected 0");
    try {
      std::rethrow_if_nested(error);
      ADD_FAILURE() << "the cause was not nested";
    } catch (const std::runtime_error& cause) {
      EXPECT_STREQ(cause.what(), "rejected 0");
    }
  }
  EXPECT_EQ(first, std::vector<std::size_t>{0});
  // Job 1's rejection comes after the first failure, so it goes to the later handler.
  EXPECT_EQ(later, std::vector<std::size_t>{1});
  ASSERT_GE(taken.size(), 2u);
  EXPECT_EQ(taken[0], -1);
  EXPECT_EQ(taken.size() + pool.not_started(), 6u) << "every job is either taken or never started";
  // At most one of jobs 2 to 5 can start, so at least 3 remain unstarted.
  EXPECT_GE(pool.not_started(), 3u);
}

TEST(WorkPoolDrainTest, WhatCountsAsAFailure) {
  // Each case sets what take does with job 1 and whether the first-failure handler returns or
  // throws. It then gives what drain should throw, where nullopt means nothing.
  struct Case {
    const char* name;
    std::function<void()> take_job_1;   // what `take` does with job 1's completion
    bool first_failure_returns;         // otherwise it throws "replaced"
    std::optional<std::string> thrown;  // what drain throws
  };
  // OperationCancelled from take is not a failure: no handler runs and every completion is taken.
  // When the handler returns, drain rethrows the original exception; when it throws, its own
  // exception replaces the original.
  const Case cases[] = {
      {"a job cut short by a stop", [] { throw OperationCancelled{}; }, false, std::nullopt},
      {"a failure its handler leaves as it is", [] { throw std::runtime_error("job 1"); }, true, "job 1"},
      {"a failure its handler replaces", [] { throw std::runtime_error("job 1"); }, false, "replaced"},
      {"a job's own error, rethrown", [] { throw std::invalid_argument("bad input"); }, true, "bad input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkPool<int> pool(1, "kinds");
    for (int i = 0; i < 3; ++i) pool.submit([i](std::stop_token) { return i; });
    std::vector<int> taken;
    std::optional<std::string> thrown;
    try {
      pool.drain(
          [&](WorkPool<int>::Completion& done) {
            taken.push_back(*done.value);
            if (done.index == 1) c.take_job_1();
          },
          [&](std::size_t, const std::exception&) {
            if (!c.first_failure_returns) throw std::runtime_error("replaced");
          },
          [](std::size_t, const std::exception&) { ADD_FAILURE() << "a later failure"; });
    } catch (const std::exception& error) {
      thrown = error.what();
    }
    EXPECT_EQ(thrown, c.thrown);
    // Only the case with no throw guarantees that all three completions were taken.
    if (!c.thrown) {
      EXPECT_EQ(taken, (std::vector<int>{0, 1, 2})) << "no failure: every completion is taken";
    }
  }
}

TEST(WorkPoolDrainTest, OtherThrowsLeaveAtOnce) {
  WorkPool<int> pool(1, "leave");
  for (int i = 0; i < 3; ++i) pool.submit([i](std::stop_token) { return i; });
  int taken = 0;
  // InputCancelled is neither a failure nor a cancellation. It leaves drain at once after a single
  // take, without calling either handler.
  EXPECT_THROW(pool.drain(
                   [&](WorkPool<int>::Completion&) {
                     ++taken;
                     throw InputCancelled{};
                   },
                   [](std::size_t, const std::exception&) { ADD_FAILURE() << "no failure"; },
                   [](std::size_t, const std::exception&) { ADD_FAILURE() << "no failure"; }),
               InputCancelled);
  EXPECT_EQ(taken, 1);
}

TEST(WorkPoolTest, ThreadsCarryThePoolsName) {
  WorkPool<std::string> pool(2, "digest");
  for (int i = 0; i < 8; ++i) pool.submit([](std::stop_token) { return current_thread_name(); });
  std::set<std::string> names;
  while (auto done = pool.next()) names.insert(*done->value);
  // Each thread is named after the pool plus an underscore and its number, so two threads give _0
  // and _1.
  for (const std::string& name : names) EXPECT_TRUE(name == "digest_0" || name == "digest_1") << name;
  // The calling thread does not take on the pool's name.
  EXPECT_NE(current_thread_name().rfind("digest", 0), 0u);
}

TEST(WorkPoolTest, AnEmptyPoolHasNothingToHandOut) {
  WorkPool<int> pool(4, "empty");
  // A pool that never had a submit returns empty at once instead of waiting.
  EXPECT_FALSE(pool.next());
}

// A process limit may refuse threads. The limit is set for a user id of its own, which only
// root can take on: a limit of 3 refuses the third thread after two have started, and the
// pool works with two; a limit of 1 refuses the first, and the pool says so.
TEST(WorkPoolDeathTest, RefusedThreadsLeaveThePoolWithThoseItHas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on a user id whose processes can be limited";
  // The user id is 100000 plus the pid modulo 50000. For example, pid 123456 gives 123456.
  const uid_t user = 100000 + static_cast<uid_t>(::getpid() % 50000);
  // The group id is set before the user id because setresgid is no longer permitted once root is
  // dropped. Exit code 2 marks a failed setup, apart from the test's 0 and 1.
  auto limited = [&](rlim_t limit) {
    rlimit processes{limit, limit};
    if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0 ||
        ::setrlimit(RLIMIT_NPROC, &processes) != 0)
      ::_exit(2);
  };
  // All 8 jobs must complete, even though only some of the 4 requested threads can be created.
  auto run_with_three = [&] {
    limited(3);
    WorkPool<int> pool(4, "limited");
    for (int i = 0; i < 8; ++i) pool.submit([i](std::stop_token) { return i; });
    int done = 0;
    while (auto completion = pool.next()) done += completion->value ? 1 : 0;
    ::_exit(done == 8 ? 0 : 1);
  };
  // EXPECT_EXIT runs the lambda in a child process, so the changed ids and limit never reach the
  // test runner.
  EXPECT_EXIT(run_with_three(), ::testing::ExitedWithCode(0), "");
  // When no thread can be created, constructing the pool throws std::system_error. Getting past
  // the constructor exits 1.
  auto run_with_one = [&] {
    limited(1);
    try {
      WorkPool<int> pool(4, "limited");
    } catch (const std::system_error&) {
      ::_exit(0);
    }
    ::_exit(1);
  };
  EXPECT_EXIT(run_with_one(), ::testing::ExitedWithCode(0), "");
}

TEST(RetryTimingTest, TheRealWaitEndsEarlyOnAStop) {
  RetryTiming timing = RetryTiming::real();
  std::stop_source stop;
  auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // wait returns false when the stop comes before the 30 seconds are up. The 5s bound shows it did
  // not sleep the whole time.
  EXPECT_FALSE(timing.wait(30.0, stop.get_token()));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A zero wait with a token that can never be stopped returns true.
  EXPECT_TRUE(timing.wait(0.0, std::stop_token{}));
  for (int i = 0; i < 100; ++i) {
    // Every draw must fall in the closed range from 2 to 3.
    double drawn = timing.uniform(2.0, 3.0);
    EXPECT_GE(drawn, 2.0);
    EXPECT_LE(drawn, 3.0);
  }
}

}  // namespace
}  // namespace drovik
