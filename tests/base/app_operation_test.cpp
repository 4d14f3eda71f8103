// The application's one long operation: one goal or initialisation at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/app.h"
#include "fake_app.h"

namespace drovik {
namespace {

using testing::FakeApp;

TEST(AppOperation, OneAtATimeUntilReleased) {
  FakeApp app;
  EXPECT_FALSE(app.running_operation());
  std::optional<OperationToken> first = app.try_begin_operation("/init");
  ASSERT_TRUE(first && first->held());
  EXPECT_EQ(first->name(), "/init");
  EXPECT_EQ(app.running_operation(), "/init");
  // While one operation runs, any claim fails, including one under the same name.
  EXPECT_FALSE(app.try_begin_operation("/goal"));
  EXPECT_FALSE(app.try_begin_operation("/init"));

  // The moved-from token reports not held, so resetting it does not end the operation.
  OperationToken moved = std::move(*first);  // the claim moves, it is not doubled
  EXPECT_FALSE(first->held());
  first.reset();
  EXPECT_EQ(app.running_operation(), "/init");

  moved.release();
  EXPECT_FALSE(moved.held());
  EXPECT_FALSE(app.running_operation());
  // Releasing a token that holds nothing has no effect.
  moved.release();  // twice is harmless

  {
    std::optional<OperationToken> scoped = app.try_begin_operation("/goal");
    ASSERT_TRUE(scoped);
    // A default token holds nothing; the claim moves into it, and leaving the scope destroys both
    // tokens.
    OperationToken other;
    other = std::move(*scoped);
    EXPECT_EQ(app.running_operation(), "/goal");
  }
  EXPECT_FALSE(app.running_operation());  // released with its last holder
}

// Two separate apps: moving b over a releases a's claim on first_app, while b's claim on
// second_app lives on in a.
TEST(AppOperation, AssigningOverAHeldTokenEndsItsOperation) {
  FakeApp first_app, second_app;
  std::optional<OperationToken> a = first_app.try_begin_operation("/init");
  std::optional<OperationToken> b = second_app.try_begin_operation("/goal");
  *a = std::move(*b);
  EXPECT_FALSE(first_app.running_operation());
  EXPECT_EQ(second_app.running_operation(), "/goal");
}

// Eight threads race over 50 rounds and exactly one claims each time; clearing the claims destroys
// the winner, which frees the operation for the next round.
TEST(AppOperation, RacingThreadsGetOneClaim) {
  FakeApp app;
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> won{0};
    std::vector<std::optional<OperationToken>> claims(8);
    std::vector<std::thread> threads;
    for (auto& claim : claims)
      threads.emplace_back([&app, &claim, &won] {
        claim = app.try_begin_operation("/goal");
        if (claim) ++won;
      });
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(won.load(), 1);
    claims.clear();
    ASSERT_FALSE(app.running_operation());
  }
}

TEST(AppOperation, BusyLineNamesBothCommands) {
  EXPECT_EQ(operation_busy_message("/goal", "/init"),
            "\n/goal cannot start while /init is running: one goal or initialisation at a time.");
}

}  // namespace
}  // namespace drovik
