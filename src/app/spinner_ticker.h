#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace drovik {

/// The busy spinner's clock: a thread of its own that, while started, calls `tick` with the
/// generation it was started for, once every `interval`. The owner keeps the spinner's state
/// on its UI thread; `tick` only posts there, and the generation lets it drop the late tick of
/// a spinner that has since stopped or started again.
///
/// Threads: start() and stop() from any thread; `tick` runs on the ticker's thread, with no
/// lock held, so it may call start() or stop().
class SpinnerTicker {
 public:
  SpinnerTicker(std::chrono::milliseconds interval, std::function<void(std::uint64_t generation)> tick);
  /// Ends the thread without waiting out an interval.
  ~SpinnerTicker();
  SpinnerTicker(const SpinnerTicker&) = delete;
  SpinnerTicker& operator=(const SpinnerTicker&) = delete;

  /// Ticks for `generation`, the first one `interval` from now; a running ticker starts its
  /// interval afresh.
  void start(std::uint64_t generation);
  /// No further tick until the next start(); one already under way still arrives (the
  /// generation tells it apart).
  void stop();

 private:
  void run();

  const std::chrono::milliseconds interval_;
  const std::function<void(std::uint64_t)> tick_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool active_ = false;
  bool ending_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t starts_ = 0;  // tells a restart with the same generation from no change
  std::thread thread_;
};

}  // namespace drovik
