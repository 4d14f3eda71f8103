#include "without_proc.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "thread_apart.h"

namespace drovik::testing {

bool run_without_proc(const std::function<void()>& work) {
  return run_on_thread_apart(
      [] {
        if (::unshare(CLONE_NEWNS) != 0) return false;
        // Private first: on a shared mount, what is mounted here would show on the machine's
        // /proc.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        if (::mount("none", "/proc", "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return false;
        return ::access("/proc/self", F_OK) != 0;
      },
      work);
}

}  // namespace drovik::testing
