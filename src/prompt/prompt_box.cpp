#include "prompt/prompt_box.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <ftxui/component/component.hpp>
#include <ftxui/component/component_options.hpp>
#include <ftxui/screen/string.hpp>

#include "base/app.h"
#include "tui/keys.h"
#include "base/text.h"
#include "base/utils.h"
#include "prompt/command_dispatch.h"

namespace drovik {
namespace {

using ftxui::Event;

constexpr int kIndentWidth = 4;

std::size_t next_glyph(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  ++at;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

// "#rrggbb" as 0xrrggbb.
std::optional<unsigned> parse_hex(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  unsigned value = 0;
  for (char c : hex.substr(1)) {
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
  }
  return value;
}

ftxui::Color rgb(unsigned value) {
  return ftxui::Color::RGB(static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                           static_cast<std::uint8_t>(value));
}

// White text faded into the background by `opacity`, as a half-transparent box looks.
ftxui::Color text_colour(unsigned background, double opacity) {
  auto blend = [opacity, background](int shift) {
    double channel = static_cast<double>((background >> shift) & 0xFF);
    double mixed = 255.0 * opacity + channel * (1.0 - opacity);
    return static_cast<unsigned>(std::clamp(mixed, 0.0, 255.0) + 0.5) << shift;
  };
  return rgb(blend(16) | blend(8) | blend(0));
}

}  // namespace

std::string key_name(const Event& event) {
  if (event.is_mouse() || event.is_cursor_reporting() || event == Event::Custom) return {};
  if (event.is_character()) return event.character();
  const std::string& input = event.input();
  if (input == keys::CTRL_J) return "ctrl+j";
  if (event == Event::Return) return "enter";
  if (event == Event::Tab) return "tab";
  if (event == Event::TabReverse) return "shift+tab";
  if (event == Event::ArrowUp) return "up";
  if (event == Event::ArrowDown) return "down";
  if (event == Event::ArrowLeft) return "left";
  if (event == Event::ArrowRight) return "right";
  if (event == Event::Home) return "home";
  if (event == Event::End) return "end";
  if (event == Event::PageUp) return "pageup";
  if (event == Event::PageDown) return "pagedown";
  if (event == Event::Backspace) return "backspace";
  if (event == Event::Delete) return "delete";
  if (event == Event::Escape) return "escape";
  if (input.size() == 1 && input[0] >= 1 && input[0] <= 26) return std::string("ctrl+") + static_cast<char>('a' + input[0] - 1);
  return "unknown";
}

PromptBox::PromptBox(PromptOwner& owner) : owner_(owner), background_rgb_(*parse_hex(background_)) {
  ftxui::InputOption option;
  option.content = &content_;
  option.cursor_position = &cursor_;
  option.multiline = true;
  editor_ = ftxui::Input(option);
  Add(editor_);
}

void PromptBox::set_text(std::string text) {
  content_ = std::move(text);
  cursor_ = static_cast<int>(content_.size());
}

void PromptBox::set_background(std::string hex) {
  if (auto value = parse_hex(hex)) {
    background_ = std::move(hex);
    background_rgb_ = *value;
  }
}

int PromptBox::rows() const {
  int lines = 1 + static_cast<int>(std::count(content_.begin(), content_.end(), '\n'));
  return std::clamp(lines, 1, kPromptBoxMaxRows);
}

ftxui::Element PromptBox::Render() {
  using namespace ftxui;
  const bool show_cursor = Focused() && !disabled_;
  cursor_ = std::clamp(cursor_, 0, static_cast<int>(content_.size()));

  Elements rows;
  std::size_t line_start = 0;
  for (const std::string& line : split(content_, '\n')) {
    const std::size_t line_end = line_start + line.size();
    const auto at = static_cast<std::size_t>(cursor_);
    if (show_cursor && at >= line_start && at <= line_end) {
      const std::size_t column = at - line_start;
      const std::size_t glyph_end = next_glyph(line, column);
      std::string under = column < line.size() ? line.substr(column, glyph_end - column) : " ";
      rows.push_back(hbox({
          ftxui::text(line.substr(0, column)),
          ftxui::text(std::move(under)) | focusCursorBlockBlinking,
          ftxui::text(column < line.size() ? line.substr(glyph_end) : std::string()),
      }));
    } else {
      rows.push_back(ftxui::text(line));
    }
    line_start = line_end + 1;
  }
  return vbox(std::move(rows)) | frame | xflex | size(HEIGHT, EQUAL, this->rows()) | bgcolor(rgb(background_rgb_)) |
         color(text_colour(background_rgb_, opacity_));
}

bool PromptBox::OnEvent(Event event) {
  if (event.is_mouse() || event.is_cursor_reporting() || event == Event::Custom) return false;
  if (event.input() == keys::PASTE_START) {
    pasting_ = true;
    return true;
  }
  if (event.input() == keys::PASTE_END) {
    pasting_ = false;
    return true;
  }
  if (disabled_) return true;
  if (pasting_) return pasted(event);
  std::string key = key_name(event);
  if (on_key(key)) return true;
  return edit(event);
}

bool PromptBox::on_key(const std::string& key) {
  App& app = owner_.app();
  const InputMode mode = app.input_mode;
  if (key == "up" && mode == InputMode::WAITING_FOR_GOAL && content_.empty()) {
    std::optional<std::string> goal = load_last_goal();
    if (goal && !goal->empty()) set_text(*goal);
    return true;
  }
  if (mode == InputMode::PICKER) return handle_picker(key);
  if (key == "enter") return handle_enter();
  if (key == "ctrl+j" || key == "ctrl+s") return handle_ctrl_enter();
  return false;
}

bool PromptBox::handle_picker(const std::string& key) {
  std::string answer = lower(key);
  set_text("");
  if (answer == "y" || answer == "n") {
    // The mode goes back first: the waiting task runs on its own thread and may look at it
    // the moment it has its answer.
    owner_.app().input_mode = InputMode::COMMAND;
    if (owner_.input_pending()) owner_.resolve_input(std::move(answer));
  }
  return true;
}

bool PromptBox::handle_enter() {
  App& app = owner_.app();
  if (app.input_mode != InputMode::COMMAND) return false;
  std::optional<ParsedCommand> parsed = parse_command(strip(content_));
  if (!parsed) return false;
  std::string command = lower(parsed->command);
  if (!is_single_line_command(command)) return false;
  if (!dispatch_command(app, command, std::nullopt, parsed->params)) return false;
  set_text("");
  return true;
}

bool PromptBox::handle_ctrl_enter() {
  App& app = owner_.app();
  std::string user_input(strip(content_));
  const InputMode mode = app.input_mode;
  if (mode == InputMode::COMMAND) {
    if (user_input.empty()) return false;
    std::vector<std::string> lines = split(user_input, '\n');
    std::optional<ParsedCommand> parsed = parse_command(strip(lines.front()));
    if (!parsed || !is_valid_command(lower(parsed->command))) {
      app.print(std::string(kCommandNotRecognised), "red");
      return true;
    }
    if (!dispatch_command(app, lower(parsed->command), std::move(lines), parsed->params)) return false;
    set_text("");
    return true;
  }
  if (mode == InputMode::WAITING_FOR_TEXT || mode == InputMode::WAITING_FOR_GOAL) {
    if (!owner_.input_pending()) return false;
    set_text("");
    app.input_mode = InputMode::COMMAND;
    owner_.resolve_input(std::move(user_input));
    return true;
  }
  return false;
}

bool PromptBox::edit(const Event& event) {
  if (event == Event::Tab) {
    indent();
    return true;
  }
  // Focus stays in the box: the keys that would move it elsewhere do nothing.
  if (event == Event::TabReverse) return true;
  return editor_->OnEvent(event);
}

bool PromptBox::pasted(const Event& event) {
  if (owner_.app().input_mode == InputMode::PICKER) {
    set_text("");
    return true;
  }
  if (event == Event::Return || event.input() == keys::CTRL_J) {
    insert("\n");
  } else if (event == Event::Tab) {
    indent();
  } else if (event.is_character()) {
    insert(event.character());
  }
  // Anything else inside a paste (control keys, escape sequences) is not text: dropped.
  return true;
}

void PromptBox::insert(std::string_view text) {
  cursor_ = std::clamp(cursor_, 0, static_cast<int>(content_.size()));
  content_.insert(static_cast<std::size_t>(cursor_), text);
  cursor_ += static_cast<int>(text.size());
}

void PromptBox::indent() {
  cursor_ = std::clamp(cursor_, 0, static_cast<int>(content_.size()));
  const auto at = static_cast<std::size_t>(cursor_);
  std::size_t line_start = 0;
  if (at > 0) {
    std::size_t newline = content_.rfind('\n', at - 1);
    if (newline != std::string::npos) line_start = newline + 1;
  }
  const int column = ftxui::string_width(content_.substr(line_start, at - line_start));
  insert(std::string(static_cast<std::size_t>(kIndentWidth - column % kIndentWidth), ' '));
}

}  // namespace drovik
