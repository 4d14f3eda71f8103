/*
 * Drives the spinner's clock from a thread of its own: start(), stop() and the destructor change
 * the shared flags under the mutex and notify, while run() sleeps until started, then waits one
 * interval per tick and calls tick outside the lock.
 */
#include "app/spinner_ticker.h"

#include <utility>

namespace drovik {

SpinnerTicker::SpinnerTicker(std::chrono::milliseconds interval, std::function<void(std::uint64_t)> tick)
    : interval_(interval), tick_(std::move(tick)), thread_([this] { run(); }) {}

SpinnerTicker::~SpinnerTicker() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SpinnerTicker::start(std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    active_ = true;
    generation_ = generation;
    ++starts_;
  }
  changed_.notify_all();
}

void SpinnerTicker::stop() {
  {
    std::lock_guard lock(mutex_);
    active_ = false;
  }
  changed_.notify_all();
}

void SpinnerTicker::run() {
  std::unique_lock lock(mutex_);
  while (!ending_) {
    if (!active_) {
      changed_.wait(lock);
      continue;
    }
    const std::uint64_t starts = starts_;
    const std::uint64_t generation = generation_;
    // True means a stop, end or restart came within the interval: no tick, and the state is read
    // again.
    if (changed_.wait_for(lock, interval_, [&] { return ending_ || !active_ || starts_ != starts; })) continue;
    lock.unlock();
    tick_(generation);
    lock.lock();
  }
}

}  // namespace drovik
