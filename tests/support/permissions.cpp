/*
 * Each function confines a privilege change to one thread: run_on_thread_apart runs a set-up made
 * of raw system calls, which change only that thread, and then runs work only if that set-up
 * answered true.
 */
#include "permissions.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

#include "thread_apart.h"

namespace drovik::testing {

bool drop_permission_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // Capability n is bit n % 32 of word n / 32; only the effective set loses these bits, so the two
  // capabilities are off for this thread from here on.
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

bool run_without_permission_override(const std::filesystem::path& locked, int open_flags,
                                     const std::function<void()>& work) {
  return run_on_thread_apart(
      [&] {
        if (!drop_permission_override()) return false;
        const int fd = ::open(locked.c_str(), open_flags);
        // A refused open shows that file modes now apply; an open that succeeds means they do not,
        // so the test skips.
        if (fd < 0) return true;
        ::close(fd);
        return false;
      },
      work);
}

bool run_as_plain_user(uid_t uid, gid_t gid, const std::function<void()>& work) {
  // The supplementary groups and the group id go first, because once the user id is dropped they
  // can no longer be changed.
  return run_on_thread_apart(
      [&] {
        // The system calls themselves: the C library's wrappers change every thread of the
        // process, the test's own included, and that for good.
        return syscall(SYS_setgroups, 0, nullptr) == 0 && syscall(SYS_setresgid, gid, gid, gid) == 0 &&
               syscall(SYS_setresuid, uid, uid, uid) == 0;
      },
      work);
}

}  // namespace drovik::testing
