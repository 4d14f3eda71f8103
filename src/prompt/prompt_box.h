#pragma once

#include <string>
#include <string_view>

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

/// The multi-line prompt box. Every key passes its key hook first, which decides from the key
/// and the application's input mode whether the key submits a command, answers a pending
/// question, recalls the last goal, or is left to ordinary editing. Runs on the UI thread.
///
/// While disabled (busy) it swallows every key and shows its text dimmed. A bracketed paste
/// lands in the box as text, line breaks included, and never submits or answers anything.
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

  /// Rows the text takes: one per line, at least 1, at most kPromptBoxMaxRows.
  int rows() const;

  ftxui::Element Render() override;
  bool OnEvent(ftxui::Event event) override;
  bool Focusable() const override { return true; }

 private:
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

  PromptOwner& owner_;
  std::string content_;
  int cursor_ = 0;
  ftxui::Component editor_;  // FTXUI's text input, for the editing keys
  bool disabled_ = false;
  bool pasting_ = false;
  double opacity_ = 1.0;
  std::string background_ = "#2f2f2f";
  unsigned background_rgb_;
};

}  // namespace drovik
