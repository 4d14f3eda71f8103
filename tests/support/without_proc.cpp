#include "without_proc.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <exception>
#include <thread>

namespace drovik::testing {

bool run_without_proc(const std::function<void()>& work) {
  bool hidden = false;
  std::exception_ptr failure;
  std::thread isolated([&] {
    if (::unshare(CLONE_NEWNS) != 0) return;
    // Private first: on a shared mount, what is mounted here would show on the machine's /proc.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    if (::mount("none", "/proc", "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return;
    if (::access("/proc/self", F_OK) == 0) return;
    hidden = true;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  isolated.join();
  if (failure) std::rethrow_exception(failure);
  return hidden;
}

}  // namespace drovik::testing
