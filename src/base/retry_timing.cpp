/*
 * Builds the production timing: a wait that sleeps on a local condition variable and is cut short
 * by the stop, and a uniform draw from a per-thread seeded engine.
 */
#include "base/retry_timing.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

namespace drovik {

RetryTiming RetryTiming::real() {
  RetryTiming timing;
  timing.wait = [](double seconds, std::stop_token stop) {
    if (seconds <= 0) return !stop.stop_requested();
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate never holds, so only the timeout or the stop request ends this wait.
    woken.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
    return !stop.stop_requested();
  };
  timing.uniform = [](double low, double high) {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    // An empty or inverted range gives low.
    if (!(high > low)) return low;
    return std::uniform_real_distribution<double>(low, high)(engine);
  };
  return timing;
}

}  // namespace drovik
