#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <ftxui/component/component_base.hpp>
#include <ftxui/component/event.hpp>
#include <ftxui/dom/elements.hpp>

namespace drovik {

class App;

/// What the prompt box needs of the application that runs it.
class PromptOwner {
 public:
  virtual ~PromptOwner() = default;
  virtual App& app() = 0;
  /// True while a wait for input is pending: its answer has not been given yet.
  virtual bool input_pending() const = 0;
  /// Gives the pending wait its answer.
  virtual void resolve_input(std::string answer) = 0;
};

/// The name of a key as the prompt box compares it: "enter", "ctrl+j" (also Ctrl+Enter),
/// "ctrl+s", "up", "tab", ... ; a printable key's character as typed ("y", "Y"); empty for
/// what is no key (mouse, redraw).
std::string key_name(const ftxui::Event& event);

/// Rows the prompt box grows to, and never beyond.
inline constexpr int kPromptBoxMaxRows = 10;

/// One row of the prompt box's text on screen: the bytes [begin, end) of the text, without the
/// line break that may follow. `ends_line` is false for a row that a long line wrapped into the
/// next; the offset `end` of such a row belongs to the next row.
struct PromptRow {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool ends_line = true;
};

/// Lays out `text` in rows of at most `width` cells: one row per line, a line wider than that
/// broken after its last blank that fits, or inside a word that does not fit at all. A tab
/// reaches the next column that is a multiple of 4. `width` below 1: one row per line.
std::vector<PromptRow> wrap_prompt_text(std::string_view text, int width);

/// The multi-line prompt box. Every key passes its key hook first, which decides from the key
/// and the application's input mode whether the key submits a command, answers a pending
/// question, recalls the last goal, or is left to ordinary editing. Runs on the UI thread.
///
/// While disabled (busy) it swallows every key and shows its text dimmed. A bracketed paste
/// lands in the box as it is, line breaks and tabs included, and never submits or answers
/// anything.
///
/// Long lines wrap at the box's width and the box grows with the rows on screen; the row with
/// the cursor always shows. Up and Down move between rows on screen, Home and End to the start
/// and end of the line.
class PromptBox : public ftxui::ComponentBase {
 public:
  explicit PromptBox(PromptOwner& owner);

  const std::string& text() const { return content_; }
  /// Replaces the whole text; the cursor goes to its end.
  void set_text(std::string text);
  /// The cursor as a byte offset into text().
  int cursor() const { return cursor_; }

  bool disabled() const { return disabled_; }
  void set_disabled(bool disabled) { disabled_ = disabled; }
  /// How strongly the text shows against the background: 1 normal, 0.5 while busy.
  double opacity() const { return opacity_; }
  void set_opacity(double opacity) { opacity_ = opacity; }
  /// The box's background as "#rrggbb"; anything else is ignored.
  const std::string& background() const { return background_; }
  void set_background(std::string hex);

  /// Rows the box is high: one per row of text at the width of its last layout (one per line
  /// before the first), at least 1, at most kPromptBoxMaxRows.
  int rows() const;

  ftxui::Element Render() override;
  bool OnEvent(ftxui::Event event) override;
  bool Focusable() const override { return true; }

 private:
  class View;

  // The key hook and its three routes; each returns whether the key was consumed.
  bool on_key(const std::string& key);
  bool handle_picker(const std::string& key);
  bool handle_enter();
  bool handle_ctrl_enter();
  // Ordinary editing.
  bool edit(const ftxui::Event& event);
  bool pasted(const ftxui::Event& event);
  void insert(std::string_view text);
  void indent();
  bool move_vertically(int direction);
  ftxui::Element visible_rows(int height, bool show_cursor);
  void move_to_line_edge(bool end);

  PromptOwner& owner_;
  std::string content_;
  int cursor_ = 0;
  ftxui::Component editor_;  // FTXUI's text input, for the editing keys
  bool disabled_ = false;
  bool pasting_ = false;
  int width_ = 0;      // text columns at the last layout; 0 before the first
  int first_row_ = 0;  // the first row shown when the text is taller than the box
  double opacity_ = 1.0;
  std::string background_ = "#2f2f2f";
  unsigned background_rgb_;
};

}  // namespace drovik
