#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace drovik {

/// Actions for the UI thread, run in the order they were posted.
///
/// Threads: post(), wake(), set_waker() and close() from any thread; run_pending() on the UI
/// thread only. Actions posted before a waker is set are kept until the next run_pending();
/// actions posted after close() are dropped.
class UiQueue {
 public:
  using Action = std::function<void()>;

  /// Queues `action` and calls the waker, so a loop asleep in its wait turns once more.
  void post(Action action);
  /// Runs the actions queued so far, in order. Actions that they post wait for the next call.
  /// An action that throws a std::exception is logged and the others still run. Returns how
  /// many ran.
  std::size_t run_pending();

  /// The function that nudges the running loop; empty for none. It is called with the
  /// queue's lock held, so it must not post. Ignored after close().
  void set_waker(std::function<void()> waker);
  /// Calls the waker, when one is set.
  void wake();
  /// Runs `step` with the queue's lock held: a thread that posts meanwhile waits until it ends.
  /// For while the loop cannot take a wake-up (the terminal is handed back to the shell).
  void hold_posts_while(const std::function<void()>& step);

  /// Drops the queued actions and every later post, and forgets the waker.
  void close();

 private:
  std::mutex mutex_;
  std::deque<Action> actions_;
  std::function<void()> waker_;
  bool closed_ = false;
};

}  // namespace drovik
