/*
 * Runs set_up and then work on one new thread and joins it before returning, so the locals the
 * lambda captures stay valid; an exception from work is caught there and rethrown here.
 */
#include "thread_apart.h"

#include <exception>
#include <thread>

namespace drovik::testing {

bool run_on_thread_apart(const std::function<bool()>& set_up, const std::function<void()>& work) {
  bool ready = false;
  std::exception_ptr failure;
  std::thread apart([&] {
    ready = set_up();
    if (!ready) return;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  apart.join();
  if (failure) std::rethrow_exception(failure);
  return ready;
}

}  // namespace drovik::testing
