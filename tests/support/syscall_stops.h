#pragma once

// Stops a thread, or a process, at chosen system calls until the test lets each call run: a
// seccomp filter whose listener the test holds. It lets a test look at a moment that lasts
// microseconds (a file between two calls) or kill a process at an exact point of its work,
// decided by progress rather than by time.
//
//   int listener = install_stop_filter({{SYS_write, SYS_renameat}});  // in the stopped thread
//   while (auto stop = next_stop(listener, 10'000)) { ...look...; resume(listener, *stop); }

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace drovik::testing {

struct StopFilter {
  std::vector<long> stop_at;  // system call numbers at which the caller stops
  /// When not 0, opening a file without a name (O_TMPFILE) fails with this error, as on a
  /// file system that has no such files.
  int unnamed_file_error = 0;
  /// When not 0, linking a descriptor itself (linkat with AT_EMPTY_PATH) fails with this
  /// error, as it does without CAP_DAC_READ_SEARCH before Linux 6.10.
  int descriptor_link_error = 0;
};

/// Installs `filter` in the calling thread (and the threads and children it starts from then
/// on) and gives the listener's descriptor, or -1 when the system does not offer it. The
/// thread can never drop the filter, nor gain privileges: use a thread or process of its own.
inline int install_stop_filter(const StopFilter& filter) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
  return -1;
#endif
  constexpr std::uint32_t kUnnamedFlag = O_TMPFILE & ~O_DIRECTORY;
  const auto field = [](std::size_t offset) {
    return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offset));
  };
  std::vector<sock_filter> program = {
      field(offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      field(offsetof(seccomp_data, nr)),
  };
  // Makes `call` fail with `error` when its argument `argument` has `flag` set. The argument's
  // low half is read, where the flags lie on these little-endian machines.
  const auto fail_with_flag = [&](long call, std::size_t argument, std::uint32_t flag, int error) {
    if (error == 0) return;
    program.insert(program.end(),
                   {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 3),
                    field(offsetof(seccomp_data, args) + argument * sizeof(std::uint64_t)),
                    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flag, 0, 1),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & 0xffff)),
                    field(offsetof(seccomp_data, nr))});
  };
  fail_with_flag(SYS_openat, 2, kUnnamedFlag, filter.unnamed_file_error);
  fail_with_flag(SYS_linkat, 4, AT_EMPTY_PATH, filter.descriptor_link_error);
  for (long number : filter.stop_at) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog compiled{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  const long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &compiled);
  return listener < 0 ? -1 : static_cast<int>(listener);
}

struct Stop {
  std::uint64_t id = 0;
  int syscall = 0;
  std::array<std::uint64_t, 6> args{};
  pid_t pid = 0;  // the stopped thread's id
};

/// The next call stopped at, waiting up to `timeout_ms`: nothing on time-out, or once no
/// thread or process uses the filter any more.
inline std::optional<Stop> next_stop(int listener, int timeout_ms) {
  pollfd ready{listener, POLLIN, 0};
  if (::poll(&ready, 1, timeout_ms) <= 0 || (ready.revents & POLLIN) == 0) return std::nullopt;
  seccomp_notif request{};
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) return std::nullopt;
  Stop stop;
  stop.id = request.id;
  stop.syscall = request.data.nr;
  for (std::size_t i = 0; i < stop.args.size(); ++i) stop.args[i] = request.data.args[i];
  stop.pid = static_cast<pid_t>(request.pid);
  return stop;
}

/// Lets the stopped call run. False when the system cannot (before Linux 5.5): the caller
/// stays stopped until the listener is closed, when the call fails. A stopped process that
/// was killed meanwhile is no failure.
inline bool resume(int listener, const Stop& stop) {
  seccomp_notif_resp response{};
  response.id = stop.id;
  response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) == 0 || errno == ENOENT;
}

/// Runs `work` on a thread of its own that stops at `filter`'s calls, and calls `look` at each
/// stop before the call runs. Rethrows what `work` throws. False, with `work` not run, when the
/// system offers no such filter.
inline bool run_stopped(const StopFilter& filter, const std::function<void()>& work,
                        const std::function<void(const Stop&)>& look) {
  std::promise<int> installed;
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  std::thread worker([&] {
    const int listener = install_stop_filter(filter);
    installed.set_value(listener);
    if (listener < 0) return;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
  });
  const int listener = installed.get_future().get();
  bool resumed = listener >= 0;
  if (listener >= 0) {
    // The worker is either stopped, which the poll sees at once, or on its way to being done.
    while (resumed) {
      if (std::optional<Stop> stop = next_stop(listener, 100)) {
        look(*stop);
        resumed = resume(listener, *stop);
      } else if (done) {
        break;
      }
    }
    ::close(listener);  // a worker still stopped goes on, its call failed
  }
  worker.join();
  if (resumed && failure) std::rethrow_exception(failure);
  return resumed;
}

}  // namespace drovik::testing
