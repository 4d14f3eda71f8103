#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace drovik {

/// Background tasks, each on a thread of its own, for work that must not block the UI thread.
/// An error escaping a task is logged ("app" logger) and ends that task alone; a Cancelled
/// (base/cancelled.h), the application closing under a task, is no failure (debug line).
///
/// Threads: every member from any thread, tasks included. Threads of ended tasks are joined at
/// the next run() and by join_all().
class TaskPool {
 public:
  TaskPool() = default;
  /// Joins every task, however long they take: call wait() first to bound the wait.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  /// Starts `task` on a new thread. Throws std::system_error when no thread can be made.
  void run(std::function<void()> task);
  /// Tasks that have not ended yet.
  std::size_t running() const;
  /// Waits at most `grace` for every task to end; true when all have (a task blocked in a
  /// network call may not). Joins nothing, so it may be called with a deadline at exit.
  bool wait(std::chrono::milliseconds grace);
  /// Joins every task, those that tasks start meanwhile included, waiting as long as they
  /// take. Not from inside a task.
  void join_all();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<bool> done;  // guarded by mutex_
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Task> tasks_;
  std::size_t running_ = 0;
};

}  // namespace drovik
