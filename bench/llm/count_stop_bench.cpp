// How soon a file's token count ends after its stop: the wait of Ctrl+Q during a scan that is
// counting a large file. Counts FILE once whole, then several times with a stop requested
// after a growing share of that time, and prints the stop-to-return times.
//
//   count_stop_bench FILE
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/cancelled.h"
#include "llm/tokens.h"

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 2) {
    std::fprintf(stderr, "usage: count_stop_bench FILE\n");
    return 2;
  }
  const char* file = argv[1];
  (void)drovik::count_tokens("load the encoding first");
  const auto whole_start = Clock::now();
  const std::size_t tokens = drovik::count_file_tokens(file);
  const double whole = milliseconds(Clock::now() - whole_start);
  std::printf("whole count  %zu tokens in %.0f ms\n", tokens, whole);

  std::vector<double> latencies;
  for (double share : {0.2, 0.4, 0.6, 0.8}) {
    std::stop_source stop;
    auto count = std::async(std::launch::async, [&] {
      try {
        drovik::count_file_tokens(file, "gpt-4o", stop.get_token());
        return false;
      } catch (const drovik::OperationCancelled&) {
        return true;
      }
    });
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(whole * share));
    const auto stopped_at = Clock::now();
    stop.request_stop();
    const bool cancelled = count.get();
    const double latency = milliseconds(Clock::now() - stopped_at);
    latencies.push_back(latency);
    std::printf("stop at %2.0f%%  returned after %.1f ms (%s)\n", share * 100, latency,
                cancelled ? "cancelled" : "finished");
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("median stop-to-return  %.1f ms\n", (latencies[1] + latencies[2]) / 2);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "count_stop_bench: %s\n", e.what());
  return 1;
}
