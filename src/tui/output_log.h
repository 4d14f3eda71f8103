#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <ftxui/component/component_base.hpp>
#include <ftxui/component/event.hpp>
#include <ftxui/dom/elements.hpp>
#include <ftxui/screen/box.hpp>
#include <ftxui/screen/screen.hpp>

#include "base/styled_text.h"
#include "tui/markdown.h"
#include "tui/styled_lines.h"

namespace drovik {

/// The scrolling output log: white text on dark grey with one cell of space on every side,
/// entries wrapped to its width, never scrolled sideways.
///
/// Each frame lays out only the rows on screen: an entry is wrapped once per width and the
/// wrapped rows are kept, and the view is held as a position (entry, row) that moves by walking
/// neighbouring entries, so a frame costs the same for 100 entries as for 100,000.
///
/// It follows the end: every write shows the last rows, also after the user scrolled up. Between
/// writes a scrolled view stays where it is until the user scrolls back down to the end (or
/// presses End).
///
/// Keys: PageUp, PageDown, Home, End; the mouse wheel over the log scrolls three rows. Not
/// focusable: the application routes keys to OnEvent; mouse events reach it through any container.
///
/// Single-threaded: every call belongs on the UI thread.
class OutputLog : public ftxui::ComponentBase {
 public:
  static constexpr int kPadding = 1;
  static constexpr int kWheelRows = 3;

  /// One entry of spans; "\n" inside a span breaks the line.
  void write(StyledText entry);
  /// One entry of literal text in one style; nothing in `text` is read as markup.
  void write_text(std::string text, std::string style = "default");
  /// One entry rendered from Markdown.
  void write_markdown(std::string_view markdown);
  /// One entry of lines made elsewhere (render_markdown, split_lines).
  void write_lines(StyledLines lines);

  /// Entries written so far.
  std::size_t size() const { return entries_.size(); }

  ftxui::Element Render() override;
  bool OnEvent(ftxui::Event event) override;

  /// Scrolls by `rows` rows: negative towards the top. Reaching the end follows it again.
  void scroll_by(int rows);
  void page_up();
  void page_down();
  void scroll_to_top();
  void scroll_to_end();
  /// True while the view follows the end.
  bool following() const { return follow_; }

  /// Renders the log alone into a `width` x `height` screen (tests, benchmarks).
  ftxui::Screen render_screen(int width, int height);

 private:
  class View;
  struct Entry {
    StyledLines lines;
    int width = -1;  // the width `rows` were wrapped for
    std::vector<StyledRow> rows;
  };
  struct Position {
    std::size_t entry = 0;
    std::size_t row = 0;
    auto operator<=>(const Position&) const = default;
  };

  const std::vector<StyledRow>& rows_of(std::size_t index);
  /// The top row of the last screenful.
  Position end_top();
  Position clamp(Position position);
  Position move_up(Position position, std::size_t rows);
  Position move_down(Position position, std::size_t rows);
  /// Lays out the rows that fit `box` (the log's whole area, padding included).
  ftxui::Element layout(const ftxui::Box& box);

  std::vector<Entry> entries_;
  bool follow_ = true;
  Position top_;   // the first row shown while not following
  int width_ = 0;  // text area of the last layout
  int height_ = 0;
  ftxui::Box box_;
  bool laid_out_ = false;
};

std::shared_ptr<OutputLog> make_output_log();

/// The characters of a rendered screen, one line per row with trailing blanks removed.
std::string screen_text(const ftxui::Screen& screen);

}  // namespace drovik
