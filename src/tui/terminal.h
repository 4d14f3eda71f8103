#pragma once

// The terminal input layer. FTXUI reads standard input itself and merges keys that drovik
// must tell apart (Enter and Ctrl+J arrive alike; with flow control on, Ctrl+S and Ctrl+Q
// never arrive at all). The session below puts the terminal in raw mode, reads it itself and
// hands FTXUI a rewritten byte stream through a pipe that stands in for standard input.

#include <string>
#include <string_view>
#include <thread>

#include "tui/keys.h"

namespace drovik {

/// Rewrites the bytes read from a terminal in raw mode:
/// - a carriage return (Enter) stays one; a line feed (Ctrl+J) becomes keys::CTRL_J;
/// - Ctrl+Enter as tmux and kitty report it (`ESC[13;5u`) and as xterm's modifyOtherKeys
///   reports it (`ESC[27;5;13~`) becomes keys::CTRL_J; other keys in those two extended forms
///   become the plain bytes a terminal without extended keys would send, where there are any;
/// - inside a bracketed paste every line break (CR, LF or CR LF) becomes one carriage return,
///   and nothing is rewritten into a key.
/// Everything else passes unchanged. Escape sequences split across reads are held until they
/// are complete, or until flush() when no byte followed.
class KeyTranslator {
 public:
  std::string feed(std::string_view bytes);
  /// Lets an unfinished escape sequence out as it is (a lone Escape key, for one).
  std::string flush();
  /// True while an escape sequence is unfinished: call flush() if no byte follows soon.
  bool pending() const { return !sequence_.empty(); }
  bool in_paste() const { return in_paste_; }

 private:
  void byte(char c, std::string& out);
  void finish_sequence(std::string& out);

  std::string sequence_;  // an escape sequence read so far
  bool in_paste_ = false;
  bool after_carriage_return_ = false;  // inside a paste: a LF right after CR is the same break
};

/// The terminal, held for the full-screen interface. Construction saves the terminal's
/// settings, switches it to raw mode (no echo, no line editing, no signals from keys, no
/// flow control, CR not turned into LF) and swaps standard input for the rewritten stream;
/// restore() (also run by the destructor, at exit and on a crash signal) puts back the
/// settings, standard input and every mode the program switched on, so the terminal is left
/// exactly as it was found. One session at a time.
///
/// Suspending: Ctrl+Z, and a SIGTSTP sent from elsewhere, reach standard input as keys::SUSPEND;
/// the application then calls suspend() on the thread that draws. A SIGCONT after a stop the
/// session did not make (SIGSTOP) puts raw mode and the modes back and sends keys::REDRAW.
class TerminalSession {
 public:
  /// Throws std::runtime_error when standard input or output is not a terminal.
  TerminalSession();
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  /// Call once FTXUI has set up its screen: asks the terminal for bracketed paste and for
  /// modified-key reporting, and takes the crash signals back from FTXUI, whose own handlers
  /// would leave the terminal raw after a crash.
  void start_key_reporting();

  /// Takes the signal handlers back from FTXUI, which installs its own whenever it sets the
  /// terminal up (at the start, and after suspend()).
  void take_signals();

  /// Puts the terminal back as it was found, stops the process as Ctrl+Z would and, once it is
  /// continued (fg), switches raw mode and the modes of start_key_reporting() on again. Blocks
  /// while the process is stopped. Call it on the thread that draws, with FTXUI's own terminal
  /// set-up undone (ScreenInteractive::WithRestoredIO), and take_signals() after that.
  void suspend();

  /// Puts the terminal back. Safe to call more than once.
  void restore();

  /// True when both standard input and standard output are terminals.
  static bool available();

 private:
  void read_terminal();

  int terminal_fd_ = -1;  // the terminal, duplicated from standard input
  int pipe_read_ = -1;    // what standard input is while the session lasts
  int pipe_write_ = -1;
  int stop_read_ = -1;  // wakes the reader thread when the session ends
  int stop_write_ = -1;
  std::thread reader_;
  bool restored_ = false;
};

}  // namespace drovik
