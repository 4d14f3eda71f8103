#pragma once

// The two things a retry policy takes from the world: time to wait and chance for the jitter.
// Policies take them as a value, so tests record the waits instead of sleeping.

#include <functional>
#include <stop_token>

namespace drovik {

struct RetryTiming {
  /// Waits `seconds`, returning early with false when `stop` is requested; true otherwise.
  std::function<bool(double seconds, std::stop_token stop)> wait;
  /// A number drawn uniformly between `low` and `high`.
  std::function<double(double low, double high)> uniform;

  /// The steady clock and a per-thread random engine.
  static RetryTiming real();
};

}  // namespace drovik
