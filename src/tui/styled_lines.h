#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ftxui/dom/elements.hpp>

#include "base/styled_text.h"

namespace drovik {

/// Turns a style text into an FTXUI decorator. Words, separated by blanks, any case:
/// attributes "bold"/"b", "dim"/"d", "italic"/"i", "underline"/"u", "underline2"/"uu", "blink",
/// "reverse"/"r", "strike"/"s"; a colour (the sixteen terminal colour names such as "red" or
/// "bright_blue", "grey", "#rrggbb", "rgb(r,g,b)", "color(n)"); "on" followed by a colour for
/// the background; "link" followed by an address. "default" keeps the surrounding look.
/// Unknown words are ignored; "not" also drops the word after it.
///
/// The terminal toolkit has no italic, so "italic" underlines: it is the one attribute that
/// stays readable on every terminal while still marking the words out.
ftxui::Decorator style_decorator(std::string_view style);

/// The decorator of a span: its style, then its link (control characters removed, so an
/// address from outside cannot end the terminal's link sequence early).
ftxui::Decorator span_decorator(const Span& span);

enum class CellAlign { left, center, right };

/// A table kept as cells, laid out afresh for every width: columns shrink to fit and the text
/// of a cell wraps inside its column.
struct StyledTable {
  std::vector<CellAlign> align;               // per column; missing columns align left
  std::vector<std::vector<StyledText>> rows;  // header rows first
  std::size_t header_rows = 1;
};

/// A styled text that many lines hold at once: the quote bars and indentation of nested blocks
/// would otherwise be copied into every line. Null is empty; never changed once shared.
using SharedText = std::shared_ptr<const StyledText>;

inline SharedText share(StyledText text) { return std::make_shared<const StyledText>(std::move(text)); }

/// One logical line of a log entry, before it is wrapped to a width.
struct StyledLine {
  SharedText prefix;   // starts the first row: list markers, quote bars
  StyledText spans;    // the text that wraps
  SharedText hanging;  // starts every further row, so wrapped text keeps its indentation
  /// When not empty, this style is painted from the end of the prefix to the end of every row
  /// (code blocks).
  std::string fill;
  /// Instead of `spans`: a horizontal rule across the width.
  bool rule = false;
  /// Instead of `spans`: a table; its first row starts with `prefix`, the others with `hanging`.
  std::shared_ptr<const StyledTable> table;
};
using StyledLines = std::vector<StyledLine>;

/// One row on screen: at most the width it was wrapped for.
struct StyledRow {
  StyledText spans;
  std::string fill;  // painted from span `fill_from` to the end of the row
  std::size_t fill_from = 0;
};

/// Splits a ready styled text into lines at every "\n" inside its spans ("\r\n" counts as one
/// break; other carriage returns are dropped). An empty text is one empty line; a text ending in
/// "\n" ends with an empty line.
StyledLines split_lines(const StyledText& text);

/// Cells that `text` takes on screen, as the terminal toolkit counts them.
int text_width(std::string_view text);
int text_width(const StyledText& text);

/// Wraps one line to rows of at most `width` cells: breaks at blanks, and inside a word only
/// when the word alone is longer than a row; a wide character never straddles two rows. Blanks
/// at a break are dropped. Tabs expand to the next multiple of 8 columns. Always at least one
/// row. Prefixes that would leave no room for the line's widest character are left out, and a
/// character wider than `width` itself shows as "…".
std::vector<StyledRow> wrap_line(const StyledLine& line, int width);

/// The FTXUI element of one row.
ftxui::Element row_element(const StyledRow& row);

}  // namespace drovik
