/*
 * Runs submitted jobs on a set of named worker threads that share one mutex-guarded queue, and
 * returns each job's submission index along with any exception it threw. submit numbers jobs in
 * order. Workers take jobs from the front, run them with the pool's stop token and post results to
 * a done list, which next drains. next returns nothing once no job is queued or running.
 * request_stop, or the first error when stop_on_error is set, discards queued jobs and counts them
 * for not_started. The destructor stops the pool, wakes every worker and joins each one.
 */
#include "base/work_pool.h"

#include <pthread.h>

#include <algorithm>
#include <sstream>
#include <system_error>

namespace drovik {

namespace {
thread_local std::string thread_name;
std::once_flag main_named;
}  // namespace

// Each thread caches its name. Workers set theirs in run, the first other thread to ask becomes
// MainThread, and any later one gets Thread- plus its id.
std::string current_thread_name() {
  if (!thread_name.empty()) return thread_name;
  bool first = false;
  std::call_once(main_named, [&] { first = true; });
  if (first) return thread_name = "MainThread";
  std::ostringstream out;
  out << "Thread-" << std::this_thread::get_id();
  return thread_name = out.str();
}

WorkPoolCore::WorkPoolCore(std::size_t threads, std::string name, bool stop_on_error)
    : name_(std::move(name)), stop_on_error_(stop_on_error) {
  // A request for zero threads still starts one worker.
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t number = 0; number < threads; ++number) {
    try {
      threads_.emplace_back([this, number] { run(number); });
    } catch (const std::system_error&) {
      // The system refused a thread (a process limit, a container's pids limit): the ones
      // already running take every job between them. With none, nothing would ever run.
      if (threads_.empty()) throw;
      break;
    }
  }
}

WorkPoolCore::~WorkPoolCore() {
  request_stop();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

std::size_t WorkPoolCore::submit(std::function<void(std::stop_token)> job) {
  std::size_t index;
  {
    std::lock_guard lock(mutex_);
    index = submitted_++;
    // A job submitted after a stop still takes an index, but it is only counted as not started and
    // never queued.
    if (stop_.stop_requested()) {
      ++dropped_;
      return index;
    }
    queue_.emplace_back(index, std::move(job));
  }
  work_ready_.notify_one();
  return index;
}

std::optional<std::pair<std::size_t, std::exception_ptr>> WorkPoolCore::next() {
  std::unique_lock lock(mutex_);
  // Wakes on a posted result, or once nothing is queued or running. After a stop, results of jobs
  // still running are still handed out before nullopt ends the loop.
  job_done_.wait(lock, [this] { return !done_.empty() || (queue_.empty() && running_ == 0); });
  if (done_.empty()) return std::nullopt;
  auto done = std::move(done_.front());
  done_.pop_front();
  return done;
}

void WorkPoolCore::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stop_.request_stop();
    dropped_ += queue_.size();
    queue_.clear();
  }
  job_done_.notify_all();
}

std::size_t WorkPoolCore::not_started() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void WorkPoolCore::run(std::size_t number) {
  thread_name = name_ + "_" + std::to_string(number);
  pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    // The queue can only be empty here when closing_ is set, so the worker exits.
    if (queue_.empty()) return;
    auto [index, job] = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    std::exception_ptr error;
    try {
      job(stop_.get_token());
    } catch (...) {
      error = std::current_exception();
    }
    job = nullptr;  // what the job captured goes before its result is announced
    lock.lock();
    // Only the first failure stops the pool. Later failures find the stop already requested and
    // leave the dropped count alone.
    if (error && stop_on_error_ && !stop_.stop_requested()) {
      stop_.request_stop();
      dropped_ += queue_.size();
      queue_.clear();
    }
    --running_;
    done_.emplace_back(index, std::move(error));
    job_done_.notify_all();
  }
}

}  // namespace drovik
