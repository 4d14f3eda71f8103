#include "prompt/prompt_box.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <ftxui/component/component.hpp>
#include <ftxui/component/component_options.hpp>
#include <ftxui/dom/node.hpp>
#include <ftxui/dom/requirement.hpp>
#include <ftxui/screen/box.hpp>
#include <ftxui/screen/string.hpp>

#include "base/app.h"
#include "base/command_parser.h"
#include "base/last_goal.h"
#include "base/text.h"
#include "prompt/command_dispatch.h"
#include "tui/keys.h"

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

bool is_row_blank(char c) { return c == ' ' || c == '\t'; }

// One glyph of a line: a code point with the combining marks that follow it.
struct Glyph {
  std::size_t end = 0;
  int width = 0;
};

// The glyph that starts at `at`, shown at `column` (a tab reaches the next stop).
Glyph glyph_at(std::string_view text, std::size_t at, int column) {
  if (text[at] == '\t') return {at + 1, kIndentWidth - column % kIndentWidth};
  std::size_t end = next_glyph(text, at);
  int width = std::max(ftxui::string_width(std::string(text.substr(at, end - at))), 0);
  while (end < text.size() && text[end] != '\n' && text[end] != '\t') {
    std::size_t after = next_glyph(text, end);
    if (ftxui::string_width(std::string(text.substr(end, after - end))) != 0) break;
    end = after;  // a combining mark stays with its glyph
  }
  return {end, width};
}

// Calls visit(begin, end, column, width) for each glyph of `row`.
template <typename Visit>
void each_glyph(std::string_view text, const PromptRow& row, Visit visit) {
  int column = 0;
  for (std::size_t at = row.begin; at < row.end;) {
    Glyph glyph = glyph_at(text, at, column);
    glyph.end = std::min(glyph.end, row.end);
    visit(at, glyph.end, column, glyph.width);
    column += glyph.width;
    at = glyph.end;
  }
}

// The row that shows the cursor at byte `offset`.
std::size_t row_of(const std::vector<PromptRow>& rows, std::size_t offset) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (offset < rows[i].end || (offset == rows[i].end && rows[i].ends_line)) return i;
  }
  return rows.size() - 1;
}

int column_of(std::string_view text, const PromptRow& row, std::size_t offset) {
  int found = 0;
  bool seen = false;
  each_glyph(text, row, [&](std::size_t begin, std::size_t, int column, int width) {
    if (seen) return;
    if (begin >= offset) {
      found = column;
      seen = true;
    } else {
      found = column + width;
    }
  });
  return found;
}

// The offset in `row` whose glyph covers `wanted`, or the row's last place when it is shorter.
std::size_t offset_at_column(std::string_view text, const PromptRow& row, int wanted) {
  std::size_t found = row.ends_line ? row.end : row.begin;
  bool seen = false;
  each_glyph(text, row, [&](std::size_t begin, std::size_t end, int column, int width) {
    if (seen) return;
    if (wanted < column + std::max(width, 1)) {
      found = begin;
      seen = true;
    } else if (!row.ends_line && end == row.end) {
      found = begin;  // the row's end is the next row's start: stay on the last glyph
    }
  });
  return found;
}

// The row's bytes from `from` to `to` as shown: tabs become the blanks they cover.
std::string shown_text(std::string_view text, const PromptRow& row, std::size_t from, std::size_t to) {
  std::string out;
  each_glyph(text, row, [&](std::size_t begin, std::size_t end, int, int width) {
    if (begin < from || begin >= to) return;
    if (text[begin] == '\t') {
      out.append(static_cast<std::size_t>(width), ' ');
    } else {
      out.append(text.substr(begin, end - begin));
    }
  });
  return out;
}

// "#rrggbb" as 0xrrggbb.
std::optional<unsigned> parse_hex(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  unsigned value = 0;
  for (char c : hex.substr(1)) {
    value <<= 4;
    if (c >= '0' && c <= '9')
      value |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      value |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      value |= static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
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
  if (input == keys::kCtrlJ) return "ctrl+j";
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
  if (input.size() == 1 && input[0] >= 1 && input[0] <= 26)
    return std::string("ctrl+") + static_cast<char>('a' + input[0] - 1);
  return "unknown";
}

std::vector<PromptRow> wrap_prompt_text(std::string_view text, int width) {
  std::vector<PromptRow> rows;
  std::size_t line_begin = 0;
  for (;;) {
    std::size_t line_end = std::min(text.find('\n', line_begin), text.size());
    std::size_t row_begin = line_begin;
    int column = 0;
    if (width > 0) {
      std::size_t after_blank = std::string_view::npos;  // where the row may break
      for (std::size_t at = line_begin; at < line_end;) {
        Glyph glyph = glyph_at(text, at, column);
        if (column + glyph.width > width && at > row_begin) {
          std::size_t cut = after_blank != std::string_view::npos ? after_blank : at;
          rows.push_back({row_begin, cut, false});
          row_begin = at = cut;
          column = 0;
          after_blank = std::string_view::npos;
          continue;
        }
        column += glyph.width;
        if (is_row_blank(text[at])) after_blank = glyph.end;
        at = glyph.end;
      }
      // A full last row leaves no cell for the cursor at the line's end: that goes below.
      if (column >= width && line_end > row_begin) {
        rows.push_back({row_begin, line_end, false});
        row_begin = line_end;
      }
    }
    rows.push_back({row_begin, line_end, true});
    if (line_end >= text.size()) return rows;
    line_begin = line_end + 1;
  }
}

// The box's own element. Its height depends on its width, which is known only once the parent
// has placed it: when the rows at the given width differ from the rows it asked for, it asks
// FTXUI for another layout pass within the same frame.
class PromptBox::View : public ftxui::Node {
 public:
  View(PromptBox* box, bool show_cursor) : box_(box), show_cursor_(show_cursor) {}

  void ComputeRequirement() override {
    requirement_ = ftxui::Requirement{};
    requirement_.min_x = 1;
    requirement_.min_y = box_->rows();
    requirement_.flex_grow_x = requirement_.flex_shrink_x = 1;
    asked_rows_ = requirement_.min_y;
  }

  void SetBox(ftxui::Box box) override {
    Node::SetBox(box);
    box_->width_ = std::max(box.x_max - box.x_min + 1, 1);
    if (box_->rows() != asked_rows_) relayout_ = true;
    content_ = box_->visible_rows(box.y_max - box.y_min + 1, show_cursor_);
    content_->ComputeRequirement();
    content_->SetBox(box);
  }

  void Check(Status* status) override {
    Node::Check(status);
    status->need_iteration |= relayout_;
    relayout_ = false;
  }

  void Render(ftxui::Screen& screen) override {
    if (content_) content_->Render(screen);
  }

 private:
  PromptBox* box_;
  bool show_cursor_;
  int asked_rows_ = 0;
  bool relayout_ = false;
  ftxui::Element content_;
};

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
  int count = static_cast<int>(wrap_prompt_text(content_, width_).size());
  return std::clamp(count, 1, kPromptBoxMaxRows);
}

ftxui::Element PromptBox::visible_rows(int height, bool show_cursor) {
  using namespace ftxui;
  const std::vector<PromptRow> rows = wrap_prompt_text(content_, width_);
  const auto at = static_cast<std::size_t>(std::clamp(cursor_, 0, static_cast<int>(content_.size())));
  const int cursor_row = static_cast<int>(row_of(rows, at));
  // Scroll no more than it takes to keep the cursor's row in view.
  height = std::max(height, 1);
  if (cursor_row < first_row_) first_row_ = cursor_row;
  if (cursor_row >= first_row_ + height) first_row_ = cursor_row - height + 1;
  first_row_ = std::clamp(first_row_, 0, std::max(static_cast<int>(rows.size()) - height, 0));

  Elements shown;
  for (int r = first_row_; r < static_cast<int>(rows.size()) && r < first_row_ + height; ++r) {
    const PromptRow& row = rows[static_cast<std::size_t>(r)];
    if (show_cursor && r == cursor_row) {
      const std::size_t glyph_end = at < row.end ? glyph_at(content_, at, column_of(content_, row, at)).end : at;
      std::string under = at < row.end ? shown_text(content_, row, at, glyph_end) : " ";
      // A tab under the cursor: the block covers its first cell.
      std::string rest = under.size() > 1 && content_[at] == '\t' ? under.substr(1) : std::string();
      if (!rest.empty()) under = " ";
      shown.push_back(hbox({
          ftxui::text(shown_text(content_, row, row.begin, at)),
          ftxui::text(std::move(under)) | focusCursorBlockBlinking,
          ftxui::text(rest + shown_text(content_, row, glyph_end, row.end)),
      }));
    } else {
      shown.push_back(ftxui::text(shown_text(content_, row, row.begin, row.end)));
    }
  }
  return vbox(std::move(shown));
}

ftxui::Element PromptBox::Render() {
  using namespace ftxui;
  cursor_ = std::clamp(cursor_, 0, static_cast<int>(content_.size()));
  return std::make_shared<View>(this, Focused() && !disabled_) | bgcolor(rgb(background_rgb_)) |
         color(text_colour(background_rgb_, opacity_));
}

bool PromptBox::OnEvent(Event event) {
  if (event.is_mouse() || event.is_cursor_reporting() || event == Event::Custom) return false;
  if (event.input() == keys::kPasteStart) {
    pasting_ = true;
    return true;
  }
  if (event.input() == keys::kPasteEnd) {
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
  if (event == Event::ArrowUp) return move_vertically(-1);
  if (event == Event::ArrowDown) return move_vertically(1);
  if (event == Event::Home || event == Event::End) {
    move_to_line_edge(event == Event::End);
    return true;
  }
  return editor_->OnEvent(event);
}

bool PromptBox::pasted(const Event& event) {
  if (owner_.app().input_mode == InputMode::PICKER) {
    set_text("");
    return true;
  }
  if (event == Event::Return || event.input() == keys::kCtrlJ) {
    insert("\n");
  } else if (event == Event::Tab) {
    insert("\t");  // pasted code keeps its tabs; only the Tab key indents with spaces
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
  const int column = column_of(content_, PromptRow{line_start, at, true}, at);
  insert(std::string(static_cast<std::size_t>(kIndentWidth - column % kIndentWidth), ' '));
}

}  // namespace drovik

namespace drovik {

// Up and Down as the rows show, so a long wrapped line is walked row by row. As in FTXUI's own
// input, moving past the first or last row goes to the start or end of the text.
bool PromptBox::move_vertically(int direction) {
  cursor_ = std::clamp(cursor_, 0, static_cast<int>(content_.size()));
  const auto at = static_cast<std::size_t>(cursor_);
  if ((direction < 0 && at == 0) || (direction > 0 && at == content_.size())) return false;
  const std::vector<PromptRow> rows = wrap_prompt_text(content_, width_);
  const std::size_t row = row_of(rows, at);
  if (direction < 0 && row == 0) {
    cursor_ = 0;
    return true;
  }
  if (direction > 0 && row + 1 == rows.size()) {
    cursor_ = static_cast<int>(content_.size());
    return true;
  }
  const int column = column_of(content_, rows[row], at);
  const PromptRow& target = rows[direction < 0 ? row - 1 : row + 1];
  cursor_ = static_cast<int>(offset_at_column(content_, target, column));
  return true;
}

void PromptBox::move_to_line_edge(bool end) {
  cursor_ = std::clamp(cursor_, 0, static_cast<int>(content_.size()));
  const auto at = static_cast<std::size_t>(cursor_);
  if (end) {
    cursor_ = static_cast<int>(std::min(content_.find('\n', at), content_.size()));
  } else {
    std::size_t newline = at == 0 ? std::string::npos : content_.rfind('\n', at - 1);
    cursor_ = newline == std::string::npos ? 0 : static_cast<int>(newline + 1);
  }
}

}  // namespace drovik
