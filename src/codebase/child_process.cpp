#include "codebase/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/cancelled.h"

extern char** environ;

namespace drovik {
namespace {

[[noreturn]] void throw_errno(int code, const char* what) {
  throw std::system_error(code, std::generic_category(), what);
}

/// Closes a descriptor when it goes out of scope, so no early exit leaks one.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end, write_end;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec keeps the pipe out of children that other threads start meanwhile; the
  // dup2 in the spawn actions gives our own child its copy without the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe2");
  Pipe p;
  p.read_end = Fd(fds[0]);
  p.write_end = Fd(fds[1]);
  return p;
}

class SpawnActions {
 public:
  SpawnActions() {
    if (int rc = posix_spawn_file_actions_init(&actions_)) throw_errno(rc, "posix_spawn_file_actions_init");
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  void open(int fd, const char* path, int flags) {
    if (int rc = posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0)) throw_errno(rc, "spawn open");
  }
  void dup2(int from, int to) {
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, from, to)) throw_errno(rc, "spawn dup2");
  }
  /// Descriptors from `lowest` up stay out of the child, also those opened elsewhere in the
  /// process without close-on-exec.
  void close_from(int lowest) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, lowest)) throw_errno(rc, "spawn closefrom");
#else
    (void)lowest;
#endif
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

/// The child starts with no blocked signals and SIGPIPE at its default, whatever the calling
/// thread or the application set for itself.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (int rc = posix_spawnattr_init(&attributes_)) throw_errno(rc, "posix_spawnattr_init");
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

/// Reads both pipes until the child closes them; reading them together keeps a child that
/// fills one pipe from blocking while we wait on the other. False when `stop_signal` (-1 for
/// none) became readable first.
bool drain(Fd& out_fd, Fd& err_fd, int stop_signal, std::string& out, std::string& err) {
  char buffer[16384];
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    pollfd fds[3];
    nfds_t count = 0;
    Fd* owners[2];
    std::string* sinks[2];
    if (out_fd.get() >= 0) fds[count] = {out_fd.get(), POLLIN, 0}, owners[count] = &out_fd, sinks[count++] = &out;
    if (err_fd.get() >= 0) fds[count] = {err_fd.get(), POLLIN, 0}, owners[count] = &err_fd, sinks[count++] = &err;
    const nfds_t outputs = count;
    if (stop_signal >= 0) fds[count++] = {stop_signal, POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "poll");
    }
    if (count > outputs && fds[outputs].revents != 0) return false;
    for (nfds_t i = 0; i < outputs; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        owners[i]->reset();
      }
    }
  }
  return true;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, std::stop_token stop) {
  if (argv.empty()) throw std::invalid_argument("run_child: no program given");
  if (stop.stop_requested()) throw OperationCancelled{};
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Pipe out = make_pipe();
  Pipe err = make_pipe();
  SpawnActions actions;
  actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  actions.dup2(out.write_end.get(), STDOUT_FILENO);
  actions.dup2(err.write_end.get(), STDERR_FILENO);
  actions.close_from(STDERR_FILENO + 1);
  SpawnAttributes attributes;

  // The stop reaches the wait below through a descriptor that poll watches beside the pipes.
  Fd stop_signal;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop.stop_possible()) {
    stop_signal = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop_signal.get() < 0) throw_errno(errno, "eventfd");
    on_stop.emplace(stop, [fd = stop_signal.get()] {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }

  pid_t pid = 0;
  // glibc reports a failed exec (program missing, not executable) through the return value.
  if (int rc = ::posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ)) {
    throw_errno(rc, "cannot start program");
  }
  out.write_end.reset();
  err.write_end.reset();

  ChildResult result;
  std::exception_ptr failure;
  bool stopped = false;
  try {
    stopped = !drain(out.read_end, err.read_end, stop_signal.get(), result.out, result.err);
  } catch (...) {
    failure = std::current_exception();
  }
  // Reaped below like any child, so none outlives the call nor stays a zombie.
  if (stopped) ::kill(pid, SIGKILL);
  // Closed before waiting: a child still writing then gets EPIPE instead of blocking forever.
  out.read_end.reset();
  err.read_end.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_errno(errno, "waitpid");
  }
  if (failure) std::rethrow_exception(failure);
  if (stopped) throw OperationCancelled{};
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.killed_by_signal = true;
    result.exit_status = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace drovik
