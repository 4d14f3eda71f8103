#include "base/app.h"

#include <atomic>
#include <exception>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "fake_app.h"

namespace drovik {
namespace {

using testing::FakeApp;

// Every request adds tokens and cost in the same proportion, so any snapshot that mixes two
// moments (tokens of one, cost of another) breaks the proportion. Halves are exact in a
// double, so the check needs no tolerance.
TEST(SessionUsageTotals, AConcurrentReaderNeverSeesATornSnapshot) {
  FakeApp app;
  constexpr int kWriters = 4;
  constexpr int kAddsEach = 20000;
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::atomic<long> snapshots{0};

  std::thread reader([&] {
    while (writing.load()) {
      const SessionUsage now = app.session_usage();
      if (now.output_tokens != 2 * now.input_tokens || now.session_cost != 0.5 * static_cast<double>(now.input_tokens))
        ++torn;
      ++snapshots;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&] {
      for (int i = 0; i < kAddsEach; ++i) app.add_session_usage(SessionUsage{1, 2, 0.5});
    });
  for (std::thread& writer : writers) writer.join();
  writing = false;
  reader.join();

  EXPECT_EQ(torn.load(), 0) << "of " << snapshots.load() << " snapshots";
  const SessionUsage total = app.session_usage();
  EXPECT_EQ(total.input_tokens, kWriters * kAddsEach);
  EXPECT_EQ(total.output_tokens, 2 * kWriters * kAddsEach);
  EXPECT_EQ(total.session_cost, 0.5 * kWriters * kAddsEach);
}

// A catch that reports failures must let every cancellation pass.
static_assert(!std::is_base_of_v<std::exception, Cancelled>);
static_assert(std::is_base_of_v<Cancelled, InputCancelled> && std::is_base_of_v<Cancelled, OperationCancelled>);

TEST(ApplicationStop, ClosingRequestsTheOneStopEveryOperationHolds) {
  FakeApp app;
  const std::stop_token taken_before = app.stop_token();
  EXPECT_FALSE(app.is_closing());
  EXPECT_FALSE(taken_before.stop_requested());
  app.close();
  EXPECT_TRUE(app.is_closing());
  EXPECT_TRUE(taken_before.stop_requested());
}

}  // namespace
}  // namespace drovik
