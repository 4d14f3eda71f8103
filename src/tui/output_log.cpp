/*
 * Keeps written entries as styled lines, wraps each one lazily to the width of the latest layout
 * and draws only the rows that fit the box. The toolkit hands View::SetBox the area it was given;
 * that calls layout, which records width, height and box, picks the top position from follow_ or
 * top_, and collects rows from there through rows_of. Scrolling moves a Position (entry, row) with
 * move_up and move_down, counted in rows wrapped for the last layout's width, so calls made before
 * any layout work on a width and height of zero.
 */
#include "tui/output_log.h"

#include <algorithm>
#include <utility>

#include <ftxui/component/mouse.hpp>
#include <ftxui/dom/node.hpp>
#include <ftxui/dom/requirement.hpp>
#include <ftxui/screen/color.hpp>

namespace drovik {

// The log's own element: it takes whatever space its parent gives and, once it knows the box,
// lays out the rows that fit there and nothing else.
class OutputLog::View : public ftxui::Node {
 public:
  explicit View(OutputLog* log) : log_(log) {}

  // Asks for no size and grows or shrinks both ways, so the parent alone decides the box; the log
  // learns its real size only in SetBox.
  void ComputeRequirement() override {
    requirement_ = ftxui::Requirement{};
    requirement_.flex_grow_x = requirement_.flex_grow_y = 1;
    requirement_.flex_shrink_x = requirement_.flex_shrink_y = 1;
  }

  // Layout happens here because only now is the box known; the content is placed one padding cell
  // in from each side. layout returns null when no row fits or nothing was written, and Render
  // then draws nothing of its own.
  void SetBox(ftxui::Box box) override {
    Node::SetBox(box);
    content_ = log_->layout(box);
    if (!content_) return;
    content_->ComputeRequirement();
    content_->SetBox({box.x_min + kPadding, box.x_max - kPadding, box.y_min + kPadding, box.y_max - kPadding});
  }

  void Render(ftxui::Screen& screen) override {
    if (content_) content_->Render(screen);
  }

 private:
  OutputLog* log_;
  ftxui::Element content_;
};

// Each "\n" in a span starts a new line of the same entry.
void OutputLog::write(StyledText entry) { write_lines(split_lines(entry)); }

void OutputLog::write_text(std::string text, std::string style) {
  write(StyledText{{std::move(text), std::move(style), ""}});
}

void OutputLog::write_markdown(std::string_view markdown) { write_lines(render_markdown(markdown)); }

void OutputLog::write_lines(StyledLines lines) {
  // Every entry holds at least one line; width -1 matches no real width, so the first rows_of call
  // wraps it.
  if (lines.empty()) lines.emplace_back();
  entries_.push_back({std::move(lines), -1, {}});
  // What was just written is what the user must see, even after scrolling back.
  follow_ = true;
}

const std::vector<StyledRow>& OutputLog::rows_of(std::size_t index) {
  Entry& entry = entries_[index];
  // Rows are cached per width: after a resize each entry is rewrapped only when it is next
  // reached. The empty-row guard keeps the "size() - 1" in clamp and the move functions from
  // wrapping below zero.
  if (entry.width != width_) {
    entry.rows.clear();
    for (const StyledLine& line : entry.lines) {
      std::vector<StyledRow> rows = wrap_line(line, width_);
      entry.rows.insert(entry.rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
    if (entry.rows.empty()) entry.rows.emplace_back();
    entry.width = width_;
  }
  return entry.rows;
}

OutputLog::Position OutputLog::end_top() {
  if (entries_.empty()) return {};
  // Walks back from the last entry, spending its rows until one entry holds the rest. Example:
  // height 5, last entry 3 rows, the one before 4: 5 - 3 leaves 2, and 4 ≥ 2 gives that entry's
  // row 2, so its rows 2–3 and the 3 last rows fill the screen. When all entries together are
  // shorter, the top is the very first row.
  std::size_t wanted = static_cast<std::size_t>(std::max(height_, 1));
  for (std::size_t i = entries_.size(); i-- > 0;) {
    std::size_t rows = rows_of(i).size();
    if (rows >= wanted) return {i, rows - wanted};
    wanted -= rows;
  }
  return {};
}

OutputLog::Position OutputLog::clamp(Position position) {
  if (entries_.empty()) return {};
  // A position past the end snaps to the last row of the last entry; otherwise the row is held
  // within its entry, which rewrapping for a new width can have shortened.
  if (position.entry >= entries_.size()) {
    position.entry = entries_.size() - 1;
    position.row = rows_of(position.entry).size() - 1;
  }
  position.row = std::min(position.row, rows_of(position.entry).size() - 1);
  return position;
}

OutputLog::Position OutputLog::move_up(Position position, std::size_t rows) {
  while (rows > 0) {
    // Moving further than this entry's rows above spends row + 1 rows to reach the previous
    // entry's last row; running out at the first entry stops at the very top. Example: from (3, 1)
    // up 4, with entry 2 of 5 rows: 4 - 2 leaves 2 at (2, 4), ending at (2, 2).
    if (position.row >= rows) {
      position.row -= rows;
      break;
    }
    rows -= position.row + 1;
    if (position.entry == 0) return {};
    --position.entry;
    position.row = rows_of(position.entry).size() - 1;
  }
  return position;
}

OutputLog::Position OutputLog::move_down(Position position, std::size_t rows) {
  while (rows > 0) {
    std::size_t count = rows_of(position.entry).size();
    // Rows below this one in the entry; going past them lands on row 0 of the next entry, and past
    // the last entry stops at its last row.
    std::size_t below = count - 1 - position.row;
    if (rows <= below) {
      position.row += rows;
      break;
    }
    rows -= below + 1;
    if (position.entry + 1 == entries_.size()) {
      position.row = count - 1;
      break;
    }
    ++position.entry;
    position.row = 0;
  }
  return position;
}

void OutputLog::scroll_by(int rows) {
  if (entries_.empty() || rows == 0) return;
  Position end = end_top();
  // Following keeps no stored top, so the scroll starts from the end's top; reaching or passing it
  // follows again, so top_ always lies above the end. The cast to long long keeps negating the
  // smallest int defined.
  Position top = follow_ ? end : clamp(top_);
  top = rows < 0 ? move_up(top, static_cast<std::size_t>(-static_cast<long long>(rows)))
                 : move_down(top, static_cast<std::size_t>(rows));
  follow_ = top >= end;
  if (!follow_) top_ = top;
}

// Pages by the last layout's height; before any layout that is one row.
void OutputLog::page_up() { scroll_by(-std::max(height_, 1)); }

void OutputLog::page_down() { scroll_by(std::max(height_, 1)); }

void OutputLog::scroll_to_top() {
  top_ = {};
  // When everything fits on one screen the top already is the end, so the view keeps following.
  follow_ = entries_.empty() || top_ >= end_top();
}

void OutputLog::scroll_to_end() { follow_ = true; }

ftxui::Element OutputLog::layout(const ftxui::Box& box) {
  box_ = box;
  laid_out_ = true;
  // The text area leaves one padding cell on each side, so a box 2 cells wide or high leaves
  // nothing to draw.
  width_ = box.x_max - box.x_min + 1 - 2 * kPadding;
  height_ = box.y_max - box.y_min + 1 - 2 * kPadding;
  if (width_ < 1 || height_ < 1 || entries_.empty()) return nullptr;

  Position end = end_top();
  Position top = end;
  if (!follow_) {
    top = clamp(top_);
    // A wider log can bring the end into view; then it is followed again.
    if (top >= end) {
      follow_ = true;
      top = end;
    } else {
      top_ = top;
    }
  }

  ftxui::Elements rows;
  std::size_t wanted = static_cast<std::size_t>(height_);
  // Fills from the top downwards, entry by entry, later entries from their row 0; only entries
  // reached here or by end_top and clamp get wrapped.
  for (Position at = top; rows.size() < wanted && at.entry < entries_.size(); ++at.entry, at.row = 0) {
    const std::vector<StyledRow>& entry_rows = rows_of(at.entry);
    for (std::size_t r = at.row; r < entry_rows.size() && rows.size() < wanted; ++r) {
      rows.push_back(row_element(entry_rows[r]));
    }
  }
  return ftxui::vbox(std::move(rows));
}

// A new View each frame holds a raw pointer to this log, so the returned element must not outlive
// it.
ftxui::Element OutputLog::Render() {
  return std::make_shared<View>(this) | ftxui::color(ftxui::Color::RGB(0xff, 0xff, 0xff)) |
         ftxui::bgcolor(ftxui::Color::RGB(0x2f, 0x2f, 0x2f));
}

bool OutputLog::OnEvent(ftxui::Event event) {
  using ftxui::Event;
  if (event == Event::PageUp) {
    page_up();
    return true;
  }
  if (event == Event::PageDown) {
    page_down();
    return true;
  }
  if (event == Event::Home) {
    scroll_to_top();
    return true;
  }
  if (event == Event::End) {
    scroll_to_end();
    return true;
  }
  if (event.is_mouse()) {
    const ftxui::Mouse& mouse = event.mouse();
    if (mouse.button != ftxui::Mouse::WheelUp && mouse.button != ftxui::Mouse::WheelDown) return false;
    // Before the first layout the box is unknown, so the wheel scrolls from anywhere; afterwards
    // only over the log's box.
    if (laid_out_ && !box_.Contain(mouse.x, mouse.y)) return false;
    scroll_by(mouse.button == ftxui::Mouse::WheelUp ? -kWheelRows : kWheelRows);
    return true;
  }
  return false;
}

ftxui::Screen OutputLog::render_screen(int width, int height) {
  ftxui::Screen screen(width, height);
  ftxui::Render(screen, Render());
  return screen;
}

std::shared_ptr<OutputLog> make_output_log() { return std::make_shared<OutputLog>(); }

std::string screen_text(const ftxui::Screen& screen) {
  std::string text;
  for (int y = 0; y < screen.dimy(); ++y) {
    std::string line;
    // One string per cell; trailing blanks of each row are cut, so a blank row becomes an empty
    // line.
    for (int x = 0; x < screen.dimx(); ++x) line += screen.PixelAt(x, y).character;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (y > 0) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace drovik
