/*
 * Turns styled spans into rows that fit a given cell width, and rows into toolkit elements.
 * split_lines cuts spans at newlines; wrap_line breaks one line into rows by words, with a lead on
 * its first row and a hanging lead on later ones, or lays out a rule or a boxed table; row_element
 * draws a row with the line's fill behind the text after the lead. Style strings are word lists
 * such as "bold red on black", read by style_decorator into toolkit decorators, and span_decorator
 * adds a span's link. Widths are screen cells as the toolkit counts them, so wrapping and drawing
 * agree.
 */
#include "tui/styled_lines.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

#include <ftxui/screen/color.hpp>
#include <ftxui/screen/string.hpp>

#include "base/text.h"

namespace drovik {

namespace {

// Tabs advance to the next multiple of this column, counted from the line's first glyph, not from
// any lead.
constexpr int kTabStop = 8;
// Stands for a character wider than a whole row, so no row is ever wider than the screen.
constexpr const char* kTooWide = "…";

// Words are runs of non-whitespace; any run of whitespace separates them and no empty word is
// produced.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Succeeds only when the whole text is one int: "12" gives 12, while "12a", "" and out-of-range
// values give nothing.
std::optional<int> parse_int(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Tries the names first, then "#rrggbb", then "rgb(r,g,b)" and "color(n)"; anything else is no
// colour.
std::optional<ftxui::Color> parse_color(const std::string& word) {
  using ftxui::Color;
  static const std::array<std::pair<const char*, Color::Palette16>, 18> kNames = {{
      {"black", Color::Black},
      {"red", Color::Red},
      {"green", Color::Green},
      {"yellow", Color::Yellow},
      {"blue", Color::Blue},
      {"magenta", Color::Magenta},
      {"cyan", Color::Cyan},
      {"white", Color::GrayLight},
      {"bright_black", Color::GrayDark},
      {"bright_red", Color::RedLight},
      {"bright_green", Color::GreenLight},
      {"bright_yellow", Color::YellowLight},
      {"bright_blue", Color::BlueLight},
      {"bright_magenta", Color::MagentaLight},
      {"bright_cyan", Color::CyanLight},
      {"bright_white", Color::White},
      {"grey", Color::GrayDark},
      {"gray", Color::GrayDark},
  }};
  for (const auto& [name, index] : kNames) {
    if (word == name) return Color(index);
  }
  // All six characters after "#" must be hex digits. Example: "#ff8000" reads as 0xff8000, whose
  // three bytes give red 255, green 128, blue 0.
  if (word.size() == 7 && word[0] == '#') {
    unsigned value = 0;
    auto [end, error] = std::from_chars(word.data() + 1, word.data() + 7, value, 16);
    if (error != std::errc() || end != word.data() + 7) return std::nullopt;
    return Color::RGB(static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                      static_cast<std::uint8_t>(value));
  }
  auto call_arguments = [&](std::string_view function) -> std::optional<std::vector<int>> {
    std::string_view w = word;
    // Strips the function name, the character after it and the closing parenthesis, then reads
    // comma-separated values of 0 to 255: "rgb(10,20,30)" gives {10, 20, 30}. One empty or
    // non-numeric value rejects the whole word.
    if (!w.starts_with(function) || w.size() < function.size() + 2 || w.back() != ')') return std::nullopt;
    w = w.substr(function.size() + 1, w.size() - function.size() - 2);
    std::vector<int> values;
    while (true) {
      std::size_t comma = w.find(',');
      auto value = parse_int(w.substr(0, comma));
      if (!value || *value < 0 || *value > 255) return std::nullopt;
      values.push_back(*value);
      if (comma == std::string_view::npos) break;
      w.remove_prefix(comma + 1);
    }
    return values;
  };
  // The argument count must match: "rgb(1,2)" or "color(1,2)" is no colour.
  if (auto rgb = call_arguments("rgb"); rgb && rgb->size() == 3) {
    return Color::RGB(static_cast<std::uint8_t>((*rgb)[0]), static_cast<std::uint8_t>((*rgb)[1]),
                      static_cast<std::uint8_t>((*rgb)[2]));
  }
  if (auto index = call_arguments("color"); index && index->size() == 1) {
    return Color(static_cast<Color::Palette256>((*index)[0]));
  }
  return std::nullopt;
}

// Keeps every byte but control characters below 0x20 and DEL, so no such byte reaches the
// hyperlink.
std::string clean_link(std::string_view link) {
  std::string out;
  out.reserve(link.size());
  for (char c : link) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) out.push_back(c);
  }
  return out;
}

// Start of style_decorator's chain; a style with no known word leaves the element unchanged.
ftxui::Element identity(ftxui::Element element) { return element; }

// One cell-sized unit of text, as the toolkit places it on screen.
struct Glyph {
  std::string text;
  int width;
  int source;  // index of the content span it came from
};

// column is the width of all glyphs before this point in the line, across spans. Example: after
// "abc" at column 3 a tab adds 5 blanks to reach 8; at column 8 it adds a full 8. Each blank is a
// " " glyph of the tab's span, so wrap_text can break there as at a space.
std::vector<Glyph> glyphs_of(const StyledText& spans) {
  std::vector<Glyph> glyphs;
  int column = 0;
  for (std::size_t s = 0; s < spans.size(); ++s) {
    std::string_view text = spans[s].text;
    while (true) {
      std::size_t tab = text.find('\t');
      std::vector<std::string> pieces = ftxui::Utf8ToGlyphs(std::string(text.substr(0, tab)));
      for (std::string& piece : pieces) {
        if (piece.empty()) continue;  // the toolkit's stand-in for a wide glyph's second cell
        int width = ftxui::string_width(piece);
        // A combining mark after a wide character comes as a piece of its own; it belongs
        // to that character, which it must not leave at a row's end.
        if (width == 0 && !glyphs.empty() && glyphs.back().source == static_cast<int>(s)) {
          glyphs.back().text += piece;
          continue;
        }
        width = std::max(width, 1);  // the toolkit gives every piece a cell of its own
        column += width;
        glyphs.push_back({std::move(piece), width, static_cast<int>(s)});
      }
      if (tab == std::string_view::npos) break;
      int blanks = kTabStop - column % kTabStop;
      for (int i = 0; i < blanks; ++i) glyphs.push_back({" ", 1, static_cast<int>(s)});
      column += blanks;
      text.remove_prefix(tab + 1);
    }
  }
  return glyphs;
}

// Builds rows glyph by glyph, merging neighbouring glyphs of one span into one piece.
class RowBuilder {
 public:
  // A lead that leaves less room than the widest glyph needs is left out: that glyph would
  // otherwise end up in the last free cell and reach past the row's end.
  RowBuilder(const StyledLine& line, int width, int widest) : line_(line), width_(width) {
    if (line.prefix && text_width(*line.prefix) + widest <= width) {
      prefix_ = line.prefix.get();
      prefix_width_ = text_width(*prefix_);
    }
    if (line.hanging && text_width(*line.hanging) + widest <= width) {
      hanging_ = line.hanging.get();
      hanging_width_ = text_width(*hanging_);
    }
    // Room for text on a continuation row; a dropped hanging lead leaves the whole width.
    continuation_limit_ = width - hanging_width_;
    start_row(prefix_, prefix_width_);
  }

  int room() const { return width_ - column_; }
  bool has_content() const { return has_content_; }
  /// Width available to a row that starts after the hanging prefix.
  int continuation_limit() const { return continuation_limit_; }

  void add(const Glyph& glyph) {
    StyledText& spans = rows_.back().spans;
    // Glyphs of the same source span join the row's last span; last_source_ is reset at each new
    // row, so the lead's spans are never extended.
    if (glyph.source == last_source_ && !spans.empty()) {
      spans.back().text += glyph.text;
    } else {
      const Span& from = line_.spans[static_cast<std::size_t>(glyph.source)];
      spans.push_back({glyph.text, from.style, from.link});
      last_source_ = glyph.source;
    }
    column_ += glyph.width;
    has_content_ = true;
  }

  void new_row() { start_row(hanging_, hanging_width_); }

  std::vector<StyledRow> take() { return std::move(rows_); }

 private:
  // fill_from counts the lead's spans, so row_element puts the fill only behind the spans after
  // them.
  void start_row(const StyledText* lead, int lead_width) {
    StyledRow row;
    column_ = 0;
    if (lead) {
      row.spans = *lead;
      column_ = lead_width;
    }
    row.fill = line_.fill;
    row.fill_from = row.spans.size();
    rows_.push_back(std::move(row));
    has_content_ = false;
    last_source_ = -1;
  }

  const StyledLine& line_;
  int width_;
  const StyledText* prefix_ = nullptr;
  const StyledText* hanging_ = nullptr;
  int prefix_width_ = 0;
  int hanging_width_ = 0;
  std::vector<StyledRow> rows_;
  int continuation_limit_ = 0;
  int column_ = 0;
  bool has_content_ = false;
  int last_source_ = -1;
};

std::vector<StyledRow> wrap_text(const StyledLine& line, int width) {
  std::vector<Glyph> glyphs = glyphs_of(line.spans);
  int widest = 1;
  for (Glyph& glyph : glyphs) {
    // A glyph wider than the row becomes a one-cell "…"; widest then bounds what RowBuilder must
    // leave beside a lead. Example: width 1 and a two-cell character give "…".
    if (glyph.width > width) glyph = {kTooWide, 1, glyph.source};
    widest = std::max(widest, glyph.width);
  }
  RowBuilder rows(line, width, widest);

  std::vector<const Glyph*> blanks;
  std::vector<const Glyph*> word;
  int blanks_width = 0;
  int word_width = 0;

  // Places the pending blanks and word on the current row if both fit; else on a new continuation
  // row, dropping the blanks, if the row already has text and the word fits after the hanging
  // lead; else splits the word glyph by glyph. Example: width 10 with "hello" placed leaves room
  // 5, so " world!" (1 + 6 cells) goes to the next row as "world!".
  auto place_word = [&] {
    if (word.empty()) return;
    if (blanks_width + word_width <= rows.room()) {
      for (const Glyph* g : blanks) rows.add(*g);
      for (const Glyph* g : word) rows.add(*g);
    } else if (rows.has_content() && word_width <= rows.continuation_limit()) {
      rows.new_row();
      for (const Glyph* g : word) rows.add(*g);
    } else {
      // A word longer than a row starts a row of its own and breaks wherever a row ends.
      if (rows.has_content()) {
        rows.new_row();
      } else if (blanks_width < rows.room()) {
        // On an empty row the leading blanks stay as indentation while they leave at least one
        // cell.
        for (const Glyph* g : blanks) rows.add(*g);
      }
      for (const Glyph* g : word) {
        // A fresh row always has room for the widest glyph, since RowBuilder drops leads that
        // would not leave it.
        if (g->width > rows.room() && rows.has_content()) rows.new_row();
        rows.add(*g);
      }
    }
    blanks.clear();
    word.clear();
    blanks_width = 0;
    word_width = 0;
  };

  for (const Glyph& glyph : glyphs) {
    // Only glyphs that are exactly one space, tab blanks included, separate words.
    if (glyph.text == " ") {
      if (!word.empty()) place_word();
      blanks.push_back(&glyph);
      blanks_width += glyph.width;
    } else {
      word.push_back(&glyph);
      word_width += glyph.width;
    }
  }
  place_word();
  // Trailing blanks stay where they fit: a background style shows them.
  for (const Glyph* g : blanks) {
    if (g->width > rows.room()) break;
    rows.add(*g);
  }
  return rows.take();
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Lays out a table's text rows for `width` cells. Each row is the same width.
std::vector<StyledText> table_rows(const StyledTable& table, int width) {
  // Columns are the more of the alignment list and the longest row, so short rows get empty cells.
  std::size_t columns = table.align.size();
  for (const auto& row : table.rows) columns = std::max(columns, row.size());
  if (columns == 0) return {};

  // A column's natural width is its widest cell, at least 1.
  std::vector<int> natural(columns, 1);
  for (const auto& row : table.rows) {
    for (std::size_t c = 0; c < row.size(); ++c) natural[c] = std::max(natural[c], text_width(row[c]));
  }
  // Borders and padding cost 3 cells per column plus 1: "│ " before the first cell, " │ " between
  // cells and " │" at the end, so 10 for 3 columns.
  const int overhead = 3 * static_cast<int>(columns) + 1;
  const int available = width - overhead;
  // Fewer than one content cell per column is left.
  if (available < static_cast<int>(columns)) {
    // Too narrow for borders: each row becomes one wrapped line of its cells.
    std::vector<StyledText> rows;
    for (const auto& row : table.rows) {
      StyledLine line;
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c > 0) line.spans.push_back({" | ", "dim", ""});
        line.spans.insert(line.spans.end(), row[c].begin(), row[c].end());
      }
      for (auto& wrapped : wrap_line(line, width)) rows.push_back(std::move(wrapped.spans));
    }
    return rows;
  }

  std::vector<int> widths = natural;
  auto total = [&](const std::vector<int>& w) {
    int sum = 0;
    for (int x : w) sum += x;
    return sum;
  };
  if (total(widths) > available) {
    // Shrink only the widest columns: find the largest cap that fits, then hand out what is left.
    int low = 1, high = *std::max_element(natural.begin(), natural.end());
    // Starting at cap 1 always fits, since available is at least the column count. Example:
    // natural {5, 20, 30} with 30 cells: cap 12 sums 5 + 12 + 12 = 29 and cap 13 sums 31, so the
    // cap is 12, and the one cell left goes to the first column still below its natural width,
    // giving {5, 13, 12}.
    while (low < high) {
      int cap = (low + high + 1) / 2;
      int sum = 0;
      for (int n : natural) sum += std::min(n, cap);
      if (sum <= available)
        low = cap;
      else
        high = cap - 1;
    }
    for (std::size_t c = 0; c < columns; ++c) widths[c] = std::min(natural[c], low);
    int left = available - total(widths);
    for (std::size_t c = 0; c < columns && left > 0; ++c) {
      if (natural[c] > widths[c]) {
        ++widths[c];
        --left;
      }
    }
  }

  // Each column's stretch is its width plus two padding cells, so a border is exactly as wide as a
  // content row.
  auto border = [&](const char* left, const char* middle, const char* right) {
    std::string text = left;
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) text += middle;
      text += repeat("─", widths[c] + 2);
    }
    text += right;
    return StyledText{{text, "dim", ""}};
  };

  std::vector<StyledText> out;
  out.push_back(border("┌", "┬", "┐"));
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    // The separator comes before the first body row, only when there are header rows and a row
    // after them.
    if (r == table.header_rows && r > 0) out.push_back(border("├", "┼", "┤"));
    const auto& row = table.rows[r];
    // Each cell wraps to its column's width; the row is as tall as its tallest cell, and shorter
    // or missing cells are padded with blank lines.
    std::vector<std::vector<StyledRow>> cells(columns);
    std::size_t height = 1;
    for (std::size_t c = 0; c < columns; ++c) {
      StyledLine cell;
      if (c < row.size()) cell.spans = row[c];
      cells[c] = wrap_line(cell, widths[c]);
      height = std::max(height, cells[c].size());
    }
    for (std::size_t line = 0; line < height; ++line) {
      StyledText text;
      for (std::size_t c = 0; c < columns; ++c) {
        text.push_back({c == 0 ? "│ " : " │ ", "dim", ""});
        StyledText content;
        if (line < cells[c].size()) content = cells[c][line].spans;
        int gap = widths[c] - text_width(content);
        CellAlign align = c < table.align.size() ? table.align[c] : CellAlign::left;
        // Right alignment puts the whole gap before the text, center half of it rounded down: a
        // gap of 5 gives 2 before and 3 after.
        int before = align == CellAlign::right ? gap : align == CellAlign::center ? gap / 2 : 0;
        if (before > 0) text.push_back({std::string(static_cast<std::size_t>(before), ' '), "default", ""});
        text.insert(text.end(), content.begin(), content.end());
        if (gap - before > 0) {
          text.push_back({std::string(static_cast<std::size_t>(gap - before), ' '), "default", ""});
        }
      }
      text.push_back({" │", "dim", ""});
      out.push_back(std::move(text));
    }
  }
  out.push_back(border("└", "┴", "┘"));
  return out;
}

}  // namespace

// Words are read case-insensitively left to right; attributes chain as found, while foreground and
// background keep only the last colour and are added at the end. "italic" draws as underline,
// "not" drops the word after it, "on X" sets the background and "on default" clears it, "link URL"
// keeps the URL's case, and unknown words are ignored. Example: "Bold red on #000000 green" gives
// bold green text on black.
ftxui::Decorator style_decorator(std::string_view style) {
  ftxui::Decorator result = identity;
  std::optional<ftxui::Color> foreground;
  std::optional<ftxui::Color> background;
  std::vector<std::string_view> words = split_words(style);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string word = lower(words[i]);
    if (word == "bold" || word == "b") {
      result = result | ftxui::bold;
    } else if (word == "dim" || word == "d") {
      result = result | ftxui::dim;
    } else if (word == "italic" || word == "i" || word == "underline" || word == "u") {
      result = result | ftxui::underlined;
    } else if (word == "underline2" || word == "uu") {
      result = result | ftxui::underlinedDouble;
    } else if (word == "blink" || word == "blink2") {
      result = result | ftxui::blink;
    } else if (word == "reverse" || word == "r") {
      result = result | ftxui::inverted;
    } else if (word == "strike" || word == "s") {
      result = result | ftxui::strikethrough;
    } else if (word == "not") {
      ++i;
    } else if (word == "on") {
      if (i + 1 < words.size()) {
        std::string colour = lower(words[++i]);
        if (colour == "default") {
          background.reset();
        } else if (auto parsed = parse_color(colour)) {
          background = parsed;
        }
      }
    } else if (word == "link") {
      if (i + 1 < words.size()) {
        std::string link = clean_link(words[++i]);
        if (!link.empty()) result = result | ftxui::hyperlink(std::move(link));
      }
    } else if (word == "default") {
      foreground.reset();
    } else if (auto parsed = parse_color(word)) {
      foreground = parsed;
    }
  }
  if (foreground) result = result | ftxui::color(*foreground);
  if (background) result = result | ftxui::bgcolor(*background);
  return result;
}

ftxui::Decorator span_decorator(const Span& span) {
  ftxui::Decorator result = style_decorator(span.style);
  // The span's own link is added after any "link" word in its style.
  if (!span.link.empty()) {
    std::string link = clean_link(span.link);
    if (!link.empty()) result = result | ftxui::hyperlink(std::move(link));
  }
  return result;
}

StyledLines split_lines(const StyledText& text) {
  // Starts with one empty line and opens another at each "\n", so "a\nb" gives two lines and a
  // trailing "\n" leaves an empty last line. Carriage returns are dropped, empty pieces add no
  // span, and each piece keeps its span's style and link.
  StyledLines lines(1);
  for (const Span& span : text) {
    std::string_view rest = span.text;
    while (true) {
      std::size_t newline = rest.find('\n');
      std::string piece;
      for (char c : rest.substr(0, newline)) {
        if (c != '\r') piece.push_back(c);
      }
      if (!piece.empty()) lines.back().spans.push_back({std::move(piece), span.style, span.link});
      if (newline == std::string_view::npos) break;
      lines.emplace_back();
      rest.remove_prefix(newline + 1);
    }
  }
  return lines;
}

// Cell width as the toolkit measures it, so a wide character counts two cells.
int text_width(std::string_view text) { return ftxui::string_width(std::string(text)); }

int text_width(const StyledText& text) {
  int width = 0;
  for (const Span& span : text) width += text_width(span.text);
  return width;
}

std::vector<StyledRow> wrap_line(const StyledLine& line, int width) {
  // A width below 1 is taken as 1, so every path has at least one cell.
  width = std::max(width, 1);
  if (line.table || line.rule) {
    int prefix_width = line.prefix ? text_width(*line.prefix) : 0;
    int hanging_width = line.hanging ? text_width(*line.hanging) : 0;
    // A lead is kept only when it leaves at least one cell; the table gets the width left after
    // the wider lead, so each of its rows fits beside either one.
    if (prefix_width >= width) prefix_width = 0;
    if (hanging_width >= width) hanging_width = 0;
    std::vector<StyledText> body;
    if (line.rule) {
      body.push_back({{repeat("─", width - prefix_width), "dim", ""}});
    } else {
      body = table_rows(*line.table, width - std::max(prefix_width, hanging_width));
    }
    std::vector<StyledRow> rows;
    for (std::size_t i = 0; i < body.size(); ++i) {
      StyledRow row;
      // The first row takes the prefix and later rows the hanging lead; fill_from again starts the
      // fill after the lead.
      if (i == 0 && prefix_width > 0) row.spans = *line.prefix;
      if (i > 0 && hanging_width > 0) row.spans = *line.hanging;
      row.fill = line.fill;
      row.fill_from = row.spans.size();
      row.spans.insert(row.spans.end(), body[i].begin(), body[i].end());
      rows.push_back(std::move(row));
    }
    // A table with no columns still yields one empty row.
    if (rows.empty()) rows.emplace_back();
    return rows;
  }
  return wrap_text(line, width);
}

ftxui::Element row_element(const StyledRow& row) {
  ftxui::Elements parts;
  ftxui::Elements filled;
  // With a fill, the spans from fill_from on share one flexing box that also holds a filler, so
  // the fill style paints through to the row's right edge while the lead spans stay outside it.
  for (std::size_t i = 0; i < row.spans.size(); ++i) {
    const Span& span = row.spans[i];
    auto element = ftxui::text(span.text) | span_decorator(span);
    (!row.fill.empty() && i >= row.fill_from ? filled : parts).push_back(std::move(element));
  }
  if (!row.fill.empty()) {
    filled.push_back(ftxui::filler());
    parts.push_back(ftxui::hbox(std::move(filled)) | ftxui::flex | style_decorator(row.fill));
  }
  if (parts.empty()) parts.push_back(ftxui::text(""));  // an empty row still takes its line
  return ftxui::hbox(std::move(parts));
}

}  // namespace drovik
