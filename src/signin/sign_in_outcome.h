#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/json.h"

namespace drovik {

/// The one result of a sign-in: pending until the first completion (a record, an error or
/// a cancellation), fixed afterwards. Any thread may complete it or read it; the first
/// completion wins and later ones report that they were too late, so the server can tell
/// the page whether its record was taken.
class SignInOutcome {
 public:
  enum class State { kPending, kRecord, kError, kCancelled };

  bool set_record(Json record) { return complete(State::kRecord, std::move(record), nullptr); }
  bool set_error(std::exception_ptr error) { return complete(State::kError, Json(), std::move(error)); }
  bool cancel() { return complete(State::kCancelled, Json(), nullptr); }

  bool done() const {
    std::lock_guard lock(mutex_);
    return state_ != State::kPending;
  }
  State state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  /// Waits until the outcome is fixed, `limit` has passed or `stop` is requested; returns the
  /// state then (kPending when the wait ended first). Does not cancel anything itself.
  State wait_for(std::chrono::duration<double> limit, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
    changed_.wait_until(lock, stop, deadline, [this] { return state_ != State::kPending; });
    return state_;
  }

  /// The record; valid once the state is kRecord.
  Json record() const {
    std::lock_guard lock(mutex_);
    return record_;
  }
  /// The error; valid once the state is kError.
  std::exception_ptr error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  bool complete(State state, Json record, std::exception_ptr error) {
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::kPending) return false;
      state_ = state;
      record_ = std::move(record);
      error_ = std::move(error);
    }
    changed_.notify_all();
    return true;
  }

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  State state_ = State::kPending;
  Json record_;
  std::exception_ptr error_;
};

}  // namespace drovik
