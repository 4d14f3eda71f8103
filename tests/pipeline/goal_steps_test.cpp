// The goal's stop follows the application's closing.
#include "pipeline/goal_steps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_app.h"

namespace drovik {
namespace {

bool stopped_within(const std::stop_token& stop, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stop.stop_requested()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(StopWhenClosing, RequestsTheStopOnceTheApplicationCloses) {
  testing::FakeApp app;
  std::stop_source stop;
  StopWhenClosing watch(app, stop);
  EXPECT_FALSE(stopped_within(stop.get_token(), std::chrono::milliseconds(150)));
  app.closing = true;
  EXPECT_TRUE(stopped_within(stop.get_token(), std::chrono::seconds(5)));
}

TEST(StopWhenClosing, EndsWithTheGoalWithoutStopping) {
  testing::FakeApp app;
  std::stop_source stop;
  { StopWhenClosing watch(app, stop); }
  app.closing = true;
  EXPECT_FALSE(stopped_within(stop.get_token(), std::chrono::milliseconds(150)));
}

}  // namespace
}  // namespace drovik
