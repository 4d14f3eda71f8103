#include "tui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace drovik {
namespace {

using namespace std::string_literals;

// ---- KeyTranslator: what FTXUI receives for what the terminal sent.

struct Rewrite {
  const char* name;
  std::string in;
  std::string out;
};

class KeyRewrite : public ::testing::TestWithParam<Rewrite> {};

TEST_P(KeyRewrite, OneRead) {
  KeyTranslator translator;
  EXPECT_EQ(translator.feed(GetParam().in), GetParam().out);
  EXPECT_FALSE(translator.pending());
}

TEST_P(KeyRewrite, ByteByByte) {
  // Terminals may hand a sequence over in pieces; the result must not depend on that.
  KeyTranslator translator;
  std::string out;
  for (char c : GetParam().in) out += translator.feed(std::string(1, c));
  EXPECT_EQ(out, GetParam().out);
}

const std::string kCtrlJ(keys::kCtrlJ);
const std::string kPasteStart(keys::kPasteStart);
const std::string kPasteEnd(keys::kPasteEnd);
const std::string kSuspend(keys::kSuspend);

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyRewrite,
    ::testing::Values(
        Rewrite{"enter_stays_a_carriage_return", "\r", "\r"}, Rewrite{"ctrl_j_is_told_apart_from_enter", "\n", kCtrlJ},
        Rewrite{"ctrl_enter_csi_u", "\x1B[13;5u", kCtrlJ},
        Rewrite{"ctrl_enter_modify_other_keys", "\x1B[27;5;13~", kCtrlJ},
        Rewrite{"ctrl_j_csi_u", "\x1B[106;5u", kCtrlJ},
        Rewrite{"ctrl_s_csi_u_becomes_the_control_byte", "\x1B[115;5u", "\x13"},
        Rewrite{"ctrl_q_modify_other_keys", "\x1B[27;5;113~", "\x11"},
        Rewrite{"shifted_letter_modify_other_keys", "\x1B[27;2;65~", "A"},
        Rewrite{"shifted_letter_csi_u_reports_the_base_key", "\x1B[97;2u", "A"},
        Rewrite{"plain_enter_csi_u", "\x1B[13u", "\r"}, Rewrite{"non_ascii_csi_u", "\x1B[233u", "\xC3\xA9"},
        Rewrite{"shift_enter_has_no_plain_form", "\x1B[13;2u", "\x1B[13;2u"},
        Rewrite{"alt_letter_has_no_plain_form", "\x1B[97;3u", "\x1B[97;3u"},
        Rewrite{"arrow_keys_pass", "\x1B[A\x1B[1;5C\x1BOB", "\x1B[A\x1B[1;5C\x1BOB"},
        Rewrite{"mouse_reports_pass", "\x1B[<0;10;5M\x1B[<0;10;5m", "\x1B[<0;10;5M\x1B[<0;10;5m"},
        Rewrite{"page_keys_pass", "\x1B[5~\x1B[6~", "\x1B[5~\x1B[6~"},
        Rewrite{"home_and_end_in_every_form_become_ftxuis", "\x1B[H\x1B[1~\x1B[7~\x1BOH\x1B[F\x1B[4~\x1B[8~\x1BOF",
                "\x1B[H\x1B[H\x1B[H\x1B[H\x1B[F\x1B[F\x1B[F\x1B[F"},
        Rewrite{"other_ss3_keys_pass", "\x1BOA\x1BOP", "\x1BOA\x1BOP"},
        Rewrite{"alt_o_then_a_key_is_let_out", "\x1BO\r", "\x1BO\r"},
        Rewrite{"other_tilde_keys_pass", "\x1B[3~\x1B[1;5~", "\x1B[3~\x1B[1;5~"},
        Rewrite{"ctrl_z_becomes_the_suspend_key", "\x1A", kSuspend},
        Rewrite{"ctrl_z_csi_u_too", "\x1B[122;5u", kSuspend},
        Rewrite{"nothing_suspends_or_moves_inside_a_paste", kPasteStart + "\x1A\x1BOH" + kPasteEnd,
                kPasteStart + "\x1A\x1BOH" + kPasteEnd},
        Rewrite{"text_and_utf8_pass", "h\xC3\xA9llo \xF0\x9F\xA4\x98", "h\xC3\xA9llo \xF0\x9F\xA4\x98"},
        Rewrite{"control_keys_pass", "\x13\x11\x03\t\x7f", "\x13\x11\x03\t\x7f"},
        Rewrite{"alt_key_passes", "\x1Bx", "\x1Bx"},
        Rewrite{"broken_sequence_is_let_out_and_the_byte_read_afresh", "\x1B[1;\n", "\x1B[1;"s + kCtrlJ},
        Rewrite{"paste_line_breaks_all_become_one_carriage_return", kPasteStart + "a\r\nb\nc\rd" + kPasteEnd + "\n",
                kPasteStart + "a\rb\rc\rd" + kPasteEnd + kCtrlJ},
        Rewrite{"nothing_becomes_a_key_inside_a_paste", kPasteStart + "\x1B[13;5u\x13" + kPasteEnd,
                kPasteStart + "\x1B[13;5u\x13" + kPasteEnd},
        Rewrite{"paste_ending_in_cr_then_a_real_ctrl_j", kPasteStart + "x\r" + kPasteEnd + "\n",
                kPasteStart + "x\r" + kPasteEnd + kCtrlJ}),
    [](const ::testing::TestParamInfo<Rewrite>& info) { return std::string(info.param.name); });

TEST(KeyTranslator, LoneEscapeWaitsThenGoesOutOnFlush) {
  KeyTranslator translator;
  EXPECT_EQ(translator.feed("\x1B"), "");
  EXPECT_TRUE(translator.pending());
  EXPECT_EQ(translator.flush(), "\x1B");
  EXPECT_FALSE(translator.pending());
  EXPECT_EQ(translator.feed("a"), "a");
}

TEST(KeyTranslator, EscapeTwiceKeepsTheSecondPending) {
  KeyTranslator translator;
  EXPECT_EQ(translator.feed("\x1B\x1B"), "\x1B");
  EXPECT_EQ(translator.feed("[A"), "\x1B[A");
}

TEST(KeyTranslator, OverlongSequenceIsLetOut) {
  KeyTranslator translator;
  std::string noise = "\x1B[" + std::string(200, '1') + "u";
  std::string out = translator.feed(noise);
  EXPECT_EQ(out, noise);
  EXPECT_FALSE(translator.pending());
}

TEST(KeyTranslator, PasteStateFollowsTheMarkers) {
  KeyTranslator translator;
  translator.feed(kPasteStart.substr(0, 3));
  EXPECT_FALSE(translator.in_paste());
  translator.feed(kPasteStart.substr(3) + "text");
  EXPECT_TRUE(translator.in_paste());
  translator.feed(kPasteEnd);
  EXPECT_FALSE(translator.in_paste());
}

// ---- TerminalSession on a pseudo-terminal, in a child process that owns it.

struct Child {
  pid_t pid = -1;
  int master = -1;
  std::string slave_name;
  // The terminal's settings as the child found them. Read after the start, they might already
  // be the child's own raw mode.
  termios cooked{};
};

// Runs `body` in a child whose standard input and output are the slave of a new pty. The child
// leads a session of its own, or with `stoppable` only a process group of its own in this
// session: a stop signal is discarded in a group that no parent in the session watches.
template <typename Body>
Child spawn_on_pty(Body body, bool stoppable = false) {
  Child child;
  int slave = -1;
  termios settings{};
  cfmakeraw(&settings);
  // Start from a cooked terminal, as a shell leaves it.
  settings.c_iflag = ICRNL | IXON | BRKINT;
  settings.c_oflag = OPOST | ONLCR;
  settings.c_lflag = ICANON | ECHO | ISIG | IEXTEN | ECHOE;
  settings.c_cflag = CS8 | CREAD;
  settings.c_cc[VMIN] = 1;
  winsize size{24, 80, 0, 0};
  if (openpty(&child.master, &slave, nullptr, &settings, &size) != 0) throw std::runtime_error("openpty failed");
  child.slave_name = ttyname(slave);
  tcgetattr(slave, &child.cooked);
  child.pid = fork();
  if (child.pid == 0) {
    ::close(child.master);
    if (stoppable) {
      setpgid(0, 0);
    } else {
      setsid();
    }
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    ::close(slave);
    _exit(body());
  }
  ::close(slave);
  return child;
}

int wait_for(const Child& child) {
  int status = 0;
  waitpid(child.pid, &status, 0);
  return status;
}

// Reads what the child writes until `expected` has appeared and the child has then been quiet
// for `quiet`, or `limit` passes: a loaded machine may take long to start the child, while the
// quiet spell lets it finish what it does right after writing.
std::string drain_until(int master, std::string_view expected,
                        std::chrono::milliseconds quiet = std::chrono::milliseconds(100),
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return out;
    const bool seen = out.find(expected) != std::string::npos;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (seen) wait = std::min(wait, quiet);
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(wait.count())) <= 0) {
      if (seen) return out;
      continue;
    }
    char buffer[512];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

termios settings_of(const std::string& slave_name) {
  int fd = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
  termios settings{};
  tcgetattr(fd, &settings);
  ::close(fd);
  return settings;
}

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(TerminalSession, RawWhileHeldAndExactlyRestoredAfter) {
  Child child = spawn_on_pty([] {
    termios before{};
    tcgetattr(STDIN_FILENO, &before);
    int code = 0;
    {
      TerminalSession session;
      session.start_key_reporting();
      termios held{};
      // Standard input is the rewritten stream now; the terminal itself is on stdout too.
      tcgetattr(STDOUT_FILENO, &held);
      if (held.c_iflag & (IXON | ICRNL)) code |= 1;
      if (held.c_lflag & (ICANON | ECHO | ISIG)) code |= 2;
      if (isatty(STDIN_FILENO)) code |= 4;
      // A line feed typed on the terminal reaches standard input as Ctrl+J, Enter as Enter.
      char buffer[32];
      std::string got;
      while (got.size() < keys::kCtrlJ.size() + 1) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      if (got != std::string(keys::kCtrlJ) + "\r") code |= 8;
    }
    termios after{};
    tcgetattr(STDIN_FILENO, &after);
    if (!same_settings(before, after)) code |= 16;
    if (!isatty(STDIN_FILENO)) code |= 32;
    return code;
  });
  // Wait for the child's request for bracketed paste and modified keys before typing.
  std::string seen = drain_until(child.master, "\x1B[>4;1m");
  EXPECT_NE(seen.find("\x1B[?2004h"), std::string::npos);
  EXPECT_NE(seen.find("\x1B[>4;1m"), std::string::npos);
  ASSERT_EQ(::write(child.master, "\n\r", 2), 2);
  seen = drain_until(child.master, "\x1B[?1049l");  // the last of the session's reset
  int status = wait_for(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: flow control or CR mapping left on, 2: line mode, echo or signals left "
                                       "on, 4: stdin still the terminal, 8: keys not rewritten, 16: settings not "
                                       "restored, 32: stdin not the terminal again";
  EXPECT_NE(seen.find("\x1B[?2004l"), std::string::npos) << "bracketed paste not switched off";
  EXPECT_NE(seen.find("\x1B[>4;0m"), std::string::npos) << "modified-key reporting not switched off";
  ::close(child.master);
}

TEST(TerminalSession, ACrashSignalRestoresTheTerminalAndStillEndsTheProgram) {
  for (int signal : {SIGSEGV, SIGABRT, SIGTERM}) {
    Child child = spawn_on_pty([signal] {
      TerminalSession session;
      session.start_key_reporting();
      raise(signal);
      return 0;
    });
    std::string seen = drain_until(child.master, "\x1B[?1049l");
    int status = wait_for(child);
    EXPECT_TRUE(WIFSIGNALED(status)) << signal;
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), signal);
    }
    EXPECT_NE(seen.find("\x1B[?2004l"), std::string::npos) << signal;
    EXPECT_NE(seen.find("\x1B[?1049l"), std::string::npos) << signal;
    termios after = settings_of(child.slave_name);
    EXPECT_TRUE(after.c_lflag & ICANON) << signal;
    EXPECT_TRUE(after.c_lflag & ECHO) << signal;
    EXPECT_TRUE(after.c_iflag & IXON) << signal;
    ::close(child.master);
  }
}

// In the child: reads standard input until `wanted` arrives; false after 5 s without it.
bool read_until(std::string_view wanted) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.find(wanted) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char buffer[64];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// In the child: whether the terminal (standard output) is in the session's raw mode.
bool terminal_is_raw() {
  termios now{};
  tcgetattr(STDOUT_FILENO, &now);
  return !(now.c_lflag & (ICANON | ECHO | ISIG)) && !(now.c_iflag & (IXON | ICRNL));
}

TEST(TerminalSession, SuspendStopsWithTheTerminalAsFoundAndIsRawAgainWhenContinued) {
  Child child = spawn_on_pty(
      [] {
        TerminalSession session;
        session.start_key_reporting();
        // A SIGTSTP from elsewhere arrives as the suspend key, as Ctrl+Z does.
        if (!read_until(keys::kSuspend)) return 1;
        session.suspend();
        if (!terminal_is_raw()) return 2;
        // Standard input is still the rewritten stream, and keys flow.
        if (!read_until(keys::kCtrlJ)) return 3;
        return 0;
      },
      /*stoppable=*/true);
  std::string seen = drain_until(child.master, "\x1B[?2004h");
  ASSERT_NE(seen.find("\x1B[?2004h"), std::string::npos);

  kill(child.pid, SIGTSTP);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, WUNTRACED), child.pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "the process should be stopped";
  EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
  EXPECT_TRUE(same_settings(settings_of(child.slave_name), child.cooked)) << "stopped with the terminal still raw";
  seen = drain_until(child.master, "\x1B[>4;0m");
  EXPECT_NE(seen.find("\x1B[?2004l"), std::string::npos) << "bracketed paste left on while stopped";
  EXPECT_NE(seen.find("\x1B[>4;0m"), std::string::npos) << "modified-key reporting left on while stopped";

  kill(child.pid, SIGCONT);
  seen = drain_until(child.master, "\x1B[?2004h\x1B[>4;1m");
  EXPECT_NE(seen.find("\x1B[?2004h\x1B[>4;1m"), std::string::npos) << "modes not back after the stop";
  ASSERT_EQ(::write(child.master, "\n", 1), 1);
  status = wait_for(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no suspend key for SIGTSTP, 2: not raw after the stop, 3: keys lost";
  ::close(child.master);
}

TEST(TerminalSession, ContinuedAfterAStopItDidNotMakeIsRawAgainAndAsksForARedraw) {
  Child child = spawn_on_pty([] {
    TerminalSession session;
    session.start_key_reporting();
    if (!read_until(keys::kRedraw)) return 1;
    return terminal_is_raw() ? 0 : 2;
  });
  std::string seen = drain_until(child.master, "\x1B[?2004h");
  ASSERT_NE(seen.find("\x1B[?2004h"), std::string::npos);

  kill(child.pid, SIGSTOP);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, WUNTRACED), child.pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  // The shell takes the terminal back in its own mode meanwhile.
  int slave = ::open(child.slave_name.c_str(), O_RDWR | O_NOCTTY);
  tcsetattr(slave, TCSANOW, &child.cooked);
  ::close(slave);

  kill(child.pid, SIGCONT);
  status = wait_for(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no redraw asked for, 2: not raw after the stop";
  seen = drain_until(child.master, "\x1B[?1000h");
  EXPECT_NE(seen.find("\x1B[?2004h\x1B[>4;1m"), std::string::npos);
  EXPECT_NE(seen.find("\x1B[?1000h"), std::string::npos) << "mouse reporting not back";
  ::close(child.master);
}

TEST(TerminalSession, RefusesWithoutATerminal) {
  Child child = spawn_on_pty([] {
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    try {
      TerminalSession session;
    } catch (const std::runtime_error&) {
      return 0;
    }
    return 1;
  });
  EXPECT_EQ(WEXITSTATUS(wait_for(child)), 0);
  ::close(child.master);
}

}  // namespace
}  // namespace drovik
