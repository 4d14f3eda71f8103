/*
 * Carries actions from any thread to the UI thread: post() appends under the mutex and calls the
 * waker, and run_pending() swaps the whole deque out and runs it without the lock, so actions may
 * post again. close() ends posting for good.
 */
#include "app/ui_queue.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/logger.h"
#include "base/text.h"

namespace drovik {

void UiQueue::post(Action action) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  actions_.push_back(std::move(action));
  // The waker runs under the lock, so it cannot race with close() clearing it.
  if (waker_) waker_();
}

std::size_t UiQueue::run_pending() {
  std::deque<Action> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(actions_);
  }
  for (Action& action : batch) {
    // One failing action (a malformed entry, say) must not stop the others or the session.
    try {
      action();
    } catch (const std::exception& error) {
      get_logger("app")->error("an action on the UI thread failed: {}", escape_controls(error.what()));
    }
  }
  return batch.size();
}

void UiQueue::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  if (!closed_) waker_ = std::move(waker);
}

void UiQueue::wake() {
  std::lock_guard lock(mutex_);
  if (waker_) waker_();
}

void UiQueue::hold_posts_while(const std::function<void()>& step) {
  std::lock_guard lock(mutex_);
  step();
}

void UiQueue::close() {
  std::deque<Action> dropped;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  closed_ = true;
  waker_ = nullptr;
  dropped.swap(actions_);
}

}  // namespace drovik
