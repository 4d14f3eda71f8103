#include "tui/terminal.h"
#include "base/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace drovik {
namespace {

constexpr std::size_t kMaxSequence = 64;  // longer "escape sequences" are line noise

// The numbers between "ESC[" and the final byte, or nothing when anything else is there.
std::optional<std::vector<unsigned>> csi_numbers(std::string_view body) {
  std::vector<unsigned> numbers;
  while (!body.empty()) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (error != std::errc() || value > 0x10FFFF) return std::nullopt;
    numbers.push_back(value);
    body.remove_prefix(static_cast<std::size_t>(end - body.data()));
    if (body.empty()) break;
    if (body.front() != ';') return std::nullopt;
    body.remove_prefix(1);
    if (body.empty()) return std::nullopt;
  }
  return numbers;
}

// A key in one of the two extended forms, as a terminal without them would send it.
// Modifiers are encoded as 1 + (shift 1, alt 2, ctrl 4).
std::optional<std::string> plain_key(unsigned code, unsigned modifiers) {
  constexpr unsigned none = 1, shift = 2, ctrl = 5;
  std::string out;
  if (modifiers == ctrl) {
    if (code == 13 || code == 'j' || code == 'J') return std::string(keys::kCtrlJ);
    if (code == 'z' || code == 'Z') return std::string(keys::kSuspend);
    if ((code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z')) {
      out += static_cast<char>(code & 0x1F);
      return out;
    }
    return std::nullopt;
  }
  if (modifiers == none || modifiers == shift) {
    if (code == 13 && modifiers == none) return std::string("\r");
    if (code == 9 && modifiers == none) return std::string("\t");
    if (code == 127 && modifiers == none) return std::string("\x7f");
    if (code < 32 || code == 127 || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    if (modifiers == shift && code >= 'a' && code <= 'z') code -= 'a' - 'A';
    append_utf8(out, code);
    return out;
  }
  return std::nullopt;
}

std::string rewrite_csi(std::string_view sequence) {
  // sequence is "ESC[" + parameters + final byte.
  char final_byte = sequence.back();
  std::string_view body = sequence.substr(2, sequence.size() - 3);
  if (final_byte != 'u' && final_byte != '~') return std::string(sequence);
  auto numbers = csi_numbers(body);
  if (!numbers) return std::string(sequence);
  if (final_byte == '~' && numbers->size() == 1) {
    // Home and End as VT220 (1, 4) and rxvt (7, 8) send them.
    switch ((*numbers)[0]) {
      case 1:
      case 7:
        return std::string(keys::kHome);
      case 4:
      case 8:
        return std::string(keys::kEnd);
      default:
        return std::string(sequence);
    }
  }
  std::optional<std::string> plain;
  if (final_byte == 'u' && numbers->size() == 2) {
    plain = plain_key((*numbers)[0], (*numbers)[1]);  // ESC[code;modifiers u
  } else if (final_byte == 'u' && numbers->size() == 1) {
    plain = plain_key((*numbers)[0], 1);
  } else if (final_byte == '~' && numbers->size() == 3 && (*numbers)[0] == 27) {
    plain = plain_key((*numbers)[2], (*numbers)[1]);  // ESC[27;modifiers;code~
  }
  return plain ? *plain : std::string(sequence);
}

}  // namespace

std::string KeyTranslator::feed(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) byte(c, out);
  return out;
}

std::string KeyTranslator::flush() {
  std::string out = std::move(sequence_);
  sequence_.clear();
  return out;
}

void KeyTranslator::byte(char c, std::string& out) {
  if (!sequence_.empty()) {
    if (sequence_.size() == 1) {  // right after ESC
      if (c == '[' || c == 'O') {
        sequence_ += c;
        return;
      }
      out += sequence_;
      sequence_.clear();
      if (c == '\x1B') {
        sequence_ = c;
        return;
      }
      out += c;  // Alt+key: passes as it is
      return;
    }
    auto u = static_cast<unsigned char>(c);
    if (sequence_[1] == 'O') {  // SS3: one final byte
      std::string sequence = std::move(sequence_);
      sequence_.clear();
      if (u >= 0x40 && u <= 0x7E) {
        // Home and End in application cursor mode; other SS3 keys (arrows, F1 to F4) pass.
        if (!in_paste_ && (c == 'H' || c == 'F')) {
          out += c == 'H' ? keys::kHome : keys::kEnd;
        } else {
          out += sequence + c;
        }
        return;
      }
      // Alt+O, then this byte read afresh.
      out += sequence;
    } else if (u >= 0x20 && u <= 0x3F && sequence_.size() < kMaxSequence) {  // parameter bytes
      sequence_ += c;
      return;
    } else if (u >= 0x40 && u <= 0x7E) {
      sequence_ += c;
      finish_sequence(out);
      return;
    } else {
      // Not a sequence after all: let it out and read this byte afresh.
      out += sequence_;
      sequence_.clear();
    }
  }

  if (c == '\x1B') {
    sequence_ = c;
    after_carriage_return_ = false;
    return;
  }
  if (in_paste_) {
    if (c == '\n') {
      if (!after_carriage_return_) out += '\r';
      after_carriage_return_ = false;
      return;
    }
    after_carriage_return_ = c == '\r';
    out += c;
    return;
  }
  if (c == '\n') {
    out += keys::kCtrlJ;
    return;
  }
  // With signals from keys off, Ctrl+Z arrives as this byte (which FTXUI would drop).
  if (c == '\x1A') {
    out += keys::kSuspend;
    return;
  }
  out += c;
}

void KeyTranslator::finish_sequence(std::string& out) {
  std::string sequence = std::move(sequence_);
  sequence_.clear();
  if (sequence == keys::kPasteStart) {
    in_paste_ = true;
    after_carriage_return_ = false;
    out += sequence;
    return;
  }
  if (sequence == keys::kPasteEnd) {
    in_paste_ = false;
    out += sequence;
    return;
  }
  // Inside a paste nothing becomes a key: the widgets drop sequences met there.
  out += in_paste_ ? sequence : rewrite_csi(sequence);
}

// ---- The session.

namespace {

// Undoes what the session and FTXUI switch on: bracketed paste, modified-key reporting, the
// four mouse modes, hidden cursor and its shape, line wrap off, the alternate screen. Sent
// also when FTXUI has already undone its own part; each is harmless twice.
constexpr char kResetSequence[] =
    "\x1B[?2004l"
    "\x1B[>4;0m"
    "\x1B[?1006l\x1B[?1015l\x1B[?1003l\x1B[?1000l"
    "\x1B[?7h"
    "\x1B[0 q"
    "\x1B[?25h"
    "\x1B[?1049l";
constexpr char kEnableSequence[] = "\x1B[?2004h\x1B[>4;1m";
// Mouse reporting as FTXUI switches it on, for when only the session can put it back.
constexpr char kMouseSequence[] = "\x1B[?1000h\x1B[?1003h\x1B[?1015h\x1B[?1006h";

constexpr std::array<int, 9> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
                                              SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// What the signal handlers need, readable from a signal handler. The flags are lock-free
// atomics, not volatile sig_atomic_t: a process-directed signal runs its handler on whichever
// thread takes it (often the reader), not on the thread that set them.
static_assert(std::atomic<int>::is_always_lock_free);
struct SavedTerminal {
  std::atomic<int> active = 0;
  std::atomic<int> modes_on = 0;
  std::atomic<int> suspending = 0;  // the session stops the process itself
  int terminal_fd = -1;
  int output_fd = STDOUT_FILENO;
  int request_fd = -1;  // the rewritten stream, non-blocking: keys the handlers send
  termios settings{};
  termios raw{};
  struct sigaction previous[kFatalSignals.size()]{};
  struct sigaction previous_stop {};
  struct sigaction previous_continue {};
  bool handlers_saved = false;
};
SavedTerminal saved;

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Async-signal-safe: only write() and tcsetattr().
void put_terminal_back() {
  if (!saved.active) return;
  if (saved.modes_on) write_all(saved.output_fd, kResetSequence, sizeof kResetSequence - 1);
  saved.modes_on = 0;
  tcsetattr(saved.terminal_fd, TCSAFLUSH, &saved.settings);
  saved.active = 0;
}

// Async-signal-safe, as the two below.
void request(std::string_view key) {
  if (saved.request_fd >= 0) write_all(saved.request_fd, key.data(), key.size());
}

void enter_raw_mode() {
  tcsetattr(saved.terminal_fd, TCSANOW, &saved.raw);
  write_all(saved.output_fd, kEnableSequence, sizeof kEnableSequence - 1);
  saved.modes_on = 1;
}

void leave_raw_mode() {
  write_all(saved.output_fd, kResetSequence, sizeof kResetSequence - 1);
  saved.modes_on = 0;
  tcsetattr(saved.terminal_fd, TCSADRAIN, &saved.settings);
}

// A stop from outside (kill -TSTP): the application suspends as for Ctrl+Z, on the thread that
// draws, so no frame is drawn over the shell.
void on_stop_signal(int) {
  int saved_errno = errno;
  if (saved.active) request(keys::kSuspend);
  errno = saved_errno;
}

// Continued after a stop the session did not make itself (SIGSTOP, which cannot be caught):
// the terminal may be in the shell's mode now.
void on_continue_signal(int) {
  int saved_errno = errno;
  if (saved.active && !saved.suspending) {
    enter_raw_mode();
    write_all(saved.output_fd, kMouseSequence, sizeof kMouseSequence - 1);
    request(keys::kRedraw);
  }
  errno = saved_errno;
}

void on_fatal_signal(int signal) {
  int saved_errno = errno;
  put_terminal_back();
  // Whatever flags the handler was installed with (FTXUI puts it back with signal()), the
  // default action, ending the program with a core dump where due, follows.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal, &default_action, nullptr);
  raise(signal);
  errno = saved_errno;
}

void install_stop_handler() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTSTP, &action, nullptr);
}

// The handlers met first are the ones put back at the end.
void install_handlers() {
  const bool first = !saved.handlers_saved;
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
    sigaction(kFatalSignals[i], &action, first ? &saved.previous[i] : nullptr);
  if (first) {
    sigaction(SIGTSTP, nullptr, &saved.previous_stop);
    sigaction(SIGCONT, nullptr, &saved.previous_continue);
  }
  install_stop_handler();
  struct sigaction resume {};
  resume.sa_handler = on_continue_signal;
  sigemptyset(&resume.sa_mask);
  resume.sa_flags = SA_RESTART;
  sigaction(SIGCONT, &resume, nullptr);
  saved.handlers_saved = true;
}

void remove_handlers() {
  if (!saved.handlers_saved) return;
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) sigaction(kFatalSignals[i], &saved.previous[i], nullptr);
  sigaction(SIGTSTP, &saved.previous_stop, nullptr);
  sigaction(SIGCONT, &saved.previous_continue, nullptr);
  saved.handlers_saved = false;
}

void restore_at_exit() { put_terminal_back(); }

void make_pipe(int& read_end, int& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  read_end = fds[0];
  write_end = fds[1];
}

}  // namespace

bool TerminalSession::available() { return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO); }

TerminalSession::TerminalSession() {
  if (!available()) throw std::runtime_error("drovik needs a terminal: standard input and output must be one");
  if (saved.active) throw std::logic_error("a terminal session is already open");

  terminal_fd_ = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (terminal_fd_ < 0) throw std::runtime_error(std::string("cannot open the terminal: ") + std::strerror(errno));
  termios settings{};
  if (tcgetattr(terminal_fd_, &settings) != 0) {
    int error = errno;
    ::close(terminal_fd_);
    throw std::runtime_error(std::string("cannot read the terminal's settings: ") + std::strerror(error));
  }

  saved.settings = settings;
  saved.terminal_fd = terminal_fd_;
  saved.active = 1;
  static bool exit_hook = (std::atexit(restore_at_exit), true);
  (void)exit_hook;
  install_handlers();

  termios& raw = saved.raw;
  raw = settings;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(terminal_fd_, TCSAFLUSH, &raw);

  try {
    make_pipe(pipe_read_, pipe_write_);
    make_pipe(stop_read_, stop_write_);
  } catch (...) {
    restore();
    throw;
  }
  // The signal handlers write keys into the stream; they must never block.
  saved.request_fd =
      ::open(("/proc/self/fd/" + std::to_string(pipe_write_)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // FTXUI reads file descriptor 0: from now on that is the rewritten stream.
  dup2(pipe_read_, STDIN_FILENO);
  reader_ = std::thread([this] { read_terminal(); });
}

TerminalSession::~TerminalSession() { restore(); }

void TerminalSession::start_key_reporting() {
  if (restored_) return;
  write_all(STDOUT_FILENO, kEnableSequence, sizeof kEnableSequence - 1);
  saved.modes_on = 1;
  take_signals();
}

void TerminalSession::take_signals() {
  if (restored_) return;
  // FTXUI installs its own handlers whenever it sets the terminal up, which only ask its loop
  // to end (a crash in the loop's own thread would then never restore anything) or stop the
  // process without the session's say. The handlers saved at construction stay the ones
  // restore() puts back.
  install_handlers();
}

void TerminalSession::suspend() {
  if (restored_) return;
  saved.suspending = 1;
  leave_raw_mode();
  // Stop as the terminal's own Ctrl+Z would have stopped the process.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(SIGTSTP, &default_action, nullptr);
  sigset_t stop, before;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &stop, &before);
  // The whole process group, as the terminal's Ctrl+Z does: a script that started drovik
  // without exec (tools/start.sh with its emulators) would otherwise go on waiting for a
  // stopped child, and the shell would never get the terminal back. Sent from the main
  // thread, the UI's, which the kernel then picks to take it, so this thread stops before
  // the call returns.
  kill(0, SIGTSTP);
  // Continued (fg).
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  install_stop_handler();
  enter_raw_mode();
  saved.suspending = 0;
}

void TerminalSession::restore() {
  if (restored_) return;
  restored_ = true;
  if (reader_.joinable()) {
    char stop = 0;
    write_all(stop_write_, &stop, 1);
    reader_.join();
  }
  saved.modes_on = 1;  // the full reset: FTXUI may have been interrupted half way
  put_terminal_back();
  remove_handlers();
  if (saved.request_fd >= 0) ::close(saved.request_fd);
  saved.request_fd = -1;
  if (terminal_fd_ >= 0) {
    dup2(terminal_fd_, STDIN_FILENO);
    ::close(terminal_fd_);
  }
  for (int fd : {pipe_read_, pipe_write_, stop_read_, stop_write_})
    if (fd >= 0) ::close(fd);
  terminal_fd_ = pipe_read_ = pipe_write_ = stop_read_ = stop_write_ = -1;
}

void TerminalSession::read_terminal() {
  KeyTranslator translator;
  std::array<char, 4096> buffer;
  for (;;) {
    pollfd fds[2] = {{terminal_fd_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
    // A lone Escape key looks like the start of a sequence: give the rest 30 ms to arrive.
    int ready = poll(fds, 2, translator.pending() ? 30 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (ready == 0) {
      std::string out = translator.flush();
      write_all(pipe_write_, out.data(), out.size());
      continue;
    }
    ssize_t n = ::read(terminal_fd_, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // the terminal is gone; SIGHUP ends the program
    std::string out = translator.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    write_all(pipe_write_, out.data(), out.size());
  }
}

}  // namespace drovik
