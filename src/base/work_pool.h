#pragma once

// A bounded pool of worker threads whose results come back in the order the jobs finish.
//
//   WorkPool<int> pool(4, "groups");
//   for (auto& group : groups) pool.submit([&](std::stop_token) { return work(group); });
//   while (auto done = pool.next()) { ... done->index, done->value or done->error ... }
//
// or, where the first failure ends the whole work, pool.drain(take, first_failure, later_failure).
//
// Threads: submit and next belong to the owner's thread, request_stop to any thread; jobs run on the pool's
// threads, each of which carries the name "<name>_<n>" (see current_thread_name). A job that
// throws is reported with its exception; nothing a job throws is lost or logged here.
// After request_stop no queued job starts any more (those are counted by not_started()),
// jobs that run go on to their end (their stop token tells them to hurry), and next() still
// hands out every result that arrives. The destructor requests a stop and joins, so leaving
// a scope by an exception never leaves a thread behind.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cancelled.h"  // OperationCancelled, which jobs and their owners raise on a stop

namespace drovik {

/// The calling thread's name: "<pool>_<n>" on a WorkPool thread, "MainThread" on the thread
/// that first asked, otherwise "Thread-<id>".
std::string current_thread_name();

/// The untyped engine of WorkPool.
class WorkPoolCore {
 public:
  WorkPoolCore(std::size_t threads, std::string name, bool stop_on_error);
  ~WorkPoolCore();
  WorkPoolCore(const WorkPoolCore&) = delete;
  WorkPoolCore& operator=(const WorkPoolCore&) = delete;

  std::size_t submit(std::function<void(std::stop_token)> job);
  /// The next finished job (its index and its exception, null on success), blocking while
  /// jobs run or wait; nothing once none is left to report.
  std::optional<std::pair<std::size_t, std::exception_ptr>> next();
  void request_stop();
  bool stop_requested() const { return stop_.stop_requested(); }
  std::stop_token stop_token() const { return stop_.get_token(); }
  std::size_t not_started() const;

 private:
  void run(std::size_t number);

  std::string name_;
  bool stop_on_error_;
  std::stop_source stop_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::deque<std::pair<std::size_t, std::function<void(std::stop_token)>>> queue_;
  std::deque<std::pair<std::size_t, std::exception_ptr>> done_;
  std::size_t submitted_ = 0;
  std::size_t running_ = 0;
  std::size_t dropped_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;  // last: joined before the rest goes
};

template <class T>
class WorkPool {
 public:
  struct Completion {
    std::size_t index;         // the job's position among the submitted ones, from 0
    std::optional<T> value;    // what the job returned
    std::exception_ptr error;  // what it threw instead
  };

  /// Starts `threads` threads (at least one). With `stop_on_error`, the first job that throws
  /// stops the pool before its thread can take another job. When the system refuses a thread,
  /// the pool works with those it has; throws std::system_error when it refuses the first.
  WorkPool(std::size_t threads, std::string name, bool stop_on_error = false)
      : core_(threads, std::move(name), stop_on_error) {}

  /// Queues `job`; returns its index. The job receives the pool's stop token.
  std::size_t submit(std::function<T(std::stop_token)> job) {
    return core_.submit([this, job = std::move(job), index = next_index_++](std::stop_token stop) {
      T value = job(stop);
      std::lock_guard lock(mutex_);
      results_.emplace(index, std::move(value));
    });
  }

  /// The next job to finish, in completion order; nothing when every started job has been
  /// handed out and none is waiting to start.
  std::optional<Completion> next() {
    auto done = core_.next();
    if (!done) return std::nullopt;
    Completion completion{done->first, std::nullopt, done->second};
    if (!completion.error) {
      std::lock_guard lock(mutex_);
      auto found = results_.find(done->first);
      completion.value = std::move(found->second);
      results_.erase(found);
    }
    return completion;
  }

  /// Hands every completion to `take`, in the order the jobs finish, until none is left, and
  /// stops the pool at the first failure. `take` reports a failure by throwing a
  /// std::exception (rethrowing the completion's error included). OperationCancelled is no
  /// failure: a job that a stop cut short raises it, and the stop's reason is the owner's to
  /// report. At the first failure the pool stops (no queued job starts; the jobs under way
  /// finish and are still handed to `take`) and `first_failure(index, error)` is called while
  /// the failure is being handled, so it may nest it (std::throw_with_nested); what it throws,
  /// or the failure itself when it returns, is thrown once the pool is drained. Each later
  /// failure goes to `later_failure(index, error)`. Anything else that `take` throws, and
  /// whatever `later_failure` throws, leaves at once (the destructor then stops the pool).
  /// The owner's thread.
  void drain(const std::function<void(Completion&)>& take,
             const std::function<void(std::size_t index, const std::exception& error)>& first_failure,
             const std::function<void(std::size_t index, const std::exception& error)>& later_failure) {
    std::exception_ptr failure;
    while (auto done = next()) {
      try {
        take(*done);
      } catch (const OperationCancelled&) {
      } catch (const std::exception& error) {
        if (failure) {
          later_failure(done->index, error);
          continue;
        }
        request_stop();
        failure = std::current_exception();
        try {
          first_failure(done->index, error);
        } catch (...) {
          failure = std::current_exception();
        }
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

  void request_stop() { core_.request_stop(); }
  bool stop_requested() const { return core_.stop_requested(); }
  std::stop_token stop_token() const { return core_.stop_token(); }
  /// Jobs that a stop kept from starting.
  std::size_t not_started() const { return core_.not_started(); }

 private:
  std::size_t next_index_ = 0;
  std::mutex mutex_;
  std::unordered_map<std::size_t, T> results_;
  WorkPoolCore core_;  // last: its threads are joined before the results go
};

}  // namespace drovik
