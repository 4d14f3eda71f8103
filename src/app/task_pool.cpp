#include "app/task_pool.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/cancelled.h"
#include "base/logger.h"
#include "base/text.h"

namespace drovik {

TaskPool::~TaskPool() { join_all(); }

void TaskPool::run(std::function<void()> task) {
  // Ended threads are joined outside the lock, so no task's end ever waits for another's.
  std::vector<Task> ended;
  {
    auto done = std::make_shared<bool>(false);
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [&ended](Task& old) {
      if (!*old.done) return false;
      ended.push_back(std::move(old));
      return true;
    });
    tasks_.push_back(Task{std::thread([this, task = std::move(task), done]() mutable {
                            try {
                              task();
                            } catch (const Cancelled& stop) {
                              // Every Ctrl+Q under a task ends it this way: no failure.
                              get_logger("app")->debug("a task ended early: {}", stop.what());
                            } catch (const std::exception& error) {
                              get_logger("app")->error("a background task failed: {}", escape_controls(error.what()));
                            } catch (...) {
                              get_logger("app")->error("a background task failed");
                            }
                            task = nullptr;  // its captures go before the pool hears that it ended
                            std::lock_guard lock(mutex_);
                            *done = true;
                            --running_;
                            changed_.notify_all();
                          }),
                          done});
    ++running_;
  }
  for (Task& old : ended) old.thread.join();
}

std::size_t TaskPool::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool TaskPool::wait(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, grace, [this] { return running_ == 0; });
}

void TaskPool::join_all() {
  // Again until none is left: a task may start another while the earlier ones are joined.
  for (;;) {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (Task& task : tasks) task.thread.join();
  }
}

}  // namespace drovik
