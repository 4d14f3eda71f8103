/*
 * Tests TaskPool, whose run() starts each task on a thread other than the caller's. Its
 * wait(limit) reports whether every task ended within limit, and running() counts those still
 * under way. The tests cover where tasks run, how wait() times out while a task is blocked, and
 * how exceptions that escape a task are logged. They also check that captures are released once a
 * task ends and that tasks started by other tasks are joined when the pool is destroyed.
 */
#include "app/task_pool.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/app.h"
#include "log_capture.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, RunsEachTaskOffTheCallingThread) {
  TaskPool pool;
  std::promise<std::thread::id> where;
  pool.run([&] { where.set_value(std::this_thread::get_id()); });
  // get() blocks until the task has run, so the id compared is the task's own thread.
  EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
  EXPECT_TRUE(pool.wait(5s));
  EXPECT_EQ(pool.running(), 0u);
}

TEST(TaskPool, WaitGivesUpAfterItsGraceWhileATaskIsBlocked) {
  TaskPool pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // This task blocks until release is set, while the empty one after it ends at once, leaving
  // exactly one running.
  pool.run([released] { released.wait(); });
  pool.run([] {});
  const auto started = std::chrono::steady_clock::now();
  // The blocked task cannot end, so wait must fail; a wait between 100ms and 2s shows it neither
  // returns early nor hangs.
  EXPECT_FALSE(pool.wait(100ms));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(pool.running(), 1u);
  // Unblocking the task lets the pool finish before it is destroyed.
  release.set_value();
  EXPECT_TRUE(pool.wait(5s));
}

TEST(TaskPool, EscapingErrorsAreLoggedAndEndOnlyTheirTask) {
  struct Case {
    const char* name;
    std::function<void()> task;
    spdlog::level::level_enum level;
    std::string line;
  };
  // Expected logging per case: error with what() for a std::exception, error without detail for
  // any other thrown value, and debug for InputCancelled and OperationCancelled. Control bytes
  // such as ESC and BEL in a message come out as \x1b and \x07.
  const Case cases[] = {
      {"std_exception", [] { throw std::runtime_error("disk full"); }, spdlog::level::err,
       "a background task failed: disk full"},
      {"a_failure_quoting_what_a_service_sent",
       [] { throw std::runtime_error("HTTP 400: bad \x1b]0;pwned\x07 request"); }, spdlog::level::err,
       "a background task failed: HTTP 400: bad \\x1b]0;pwned\\x07 request"},
      {"anything_else", [] { throw 42; }, spdlog::level::err, "a background task failed"},
      {"closing_during_a_question_is_no_failure", [] { throw InputCancelled(); }, spdlog::level::debug,
       "a task ended early: input cancelled: the application is closing"},
      {"a_stopped_operation_is_no_failure", [] { throw OperationCancelled(); }, spdlog::level::debug,
       "a task ended early: the operation was cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture and pool for each case, so each sees only its own line.
    testing::LogCapture log("app");
    TaskPool pool;
    std::atomic<int> after{0};
    pool.run(c.task);
    ASSERT_TRUE(pool.wait(5s));
    // A later task still runs, showing the failure ended only its own task, not the pool.
    pool.run([&] { ++after; });
    ASSERT_TRUE(pool.wait(5s));
    EXPECT_EQ(after.load(), 1);
    EXPECT_EQ(log.at(c.level), std::vector<std::string>{c.line});
  }
}

// A task's captures are gone once wait() says it ended: the owner may then tear down what
// they point to.
TEST(TaskPool, ATaskThatEndedHasReleasedItsCaptures) {
  TaskPool pool;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  // The only owner moves into the lambda, so watch expires only once the pool has destroyed its
  // copy of the task.
  pool.run([held = std::move(held)] {});
  ASSERT_TRUE(pool.wait(5s));
  EXPECT_TRUE(watch.expired());
}

TEST(TaskPool, TasksMayStartTasksAndEveryOneIsJoined) {
  std::atomic<int> ran{0};
  std::function<void(int)> spawn;  // outlives the pool, whose tasks call it
  {
    TaskPool pool;
    spawn = [&](int depth) {
      ++ran;
      // Each of the ten chains runs depths 1 to 20, 20 runs apiece: 10 × 20 = 200.
      if (depth < 20) pool.run([&spawn, depth] { spawn(depth + 1); });
    };
    for (int i = 0; i < 10; ++i) pool.run([&spawn] { spawn(1); });
    // Leaving the scope joins them all, those started while it joins included.
  }
  EXPECT_EQ(ran.load(), 200);
}

}  // namespace
}  // namespace drovik
