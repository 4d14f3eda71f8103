#include "app/ui_queue.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace drovik {
namespace {

TEST(UiQueue, RunsInPostOrderAndLeavesWhatActionsPostForTheNextTurn) {
  UiQueue queue;
  std::string order;
  queue.post([&] { order += 'a'; });
  queue.post([&] {
    order += 'b';
    queue.post([&] { order += 'd'; });  // posted from inside a turn
  });
  queue.post([&] { order += 'c'; });
  EXPECT_EQ(queue.run_pending(), 3u);
  EXPECT_EQ(order, "abc");
  EXPECT_EQ(queue.run_pending(), 1u);
  EXPECT_EQ(order, "abcd");
  EXPECT_EQ(queue.run_pending(), 0u);
}

TEST(UiQueue, EachThreadsPostsKeepTheirOrder) {
  UiQueue queue;
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) queue.post([&seen, t, i] { seen[t].push_back(i); });
    });
  std::size_t ran = 0;
  while (ran < std::size_t{kThreads * kEach}) ran += queue.run_pending();  // alongside the posting
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), std::size_t{kEach});
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(UiQueue, AFailingActionIsLoggedAndTheOthersStillRun) {
  testing::LogCapture log("app");
  UiQueue queue;
  int ran = 0;
  queue.post([&] { ++ran; });
  queue.post([] { throw std::runtime_error("malformed entry"); });
  queue.post([&] { ++ran; });
  EXPECT_EQ(queue.run_pending(), 3u);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(log.at(spdlog::level::err), std::vector<std::string>{"an action on the UI thread failed: malformed entry"});
}

TEST(UiQueue, TheWakerHearsEveryPostUntilTheQueueCloses) {
  UiQueue queue;
  int wakes = 0;
  queue.post([] {});
  EXPECT_EQ(wakes, 0) << "no waker yet, but the action is kept";
  queue.set_waker([&] { ++wakes; });
  queue.post([] {});
  queue.wake();
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(queue.run_pending(), 2u);

  bool ran = false;
  queue.post([&] { ran = true; });
  queue.close();
  queue.post([&] { ran = true; });
  queue.wake();
  queue.set_waker([&] { ++wakes; });  // too late: the loop is gone
  queue.post([&] { ran = true; });
  EXPECT_EQ(queue.run_pending(), 0u);
  EXPECT_FALSE(ran);
  EXPECT_EQ(wakes, 3);
}

TEST(UiQueue, ClosingReleasesTheDroppedActionsCaptures) {
  UiQueue queue;
  auto held = std::make_shared<int>(7);
  queue.post([held] {});
  EXPECT_EQ(held.use_count(), 2);
  queue.close();
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace drovik
