/*
 * Tests the styled-text layer: style strings turned into ftxui decorators, spans split at line
 * breaks, and lines wrapped into rows of a given width with prefixes, hanging indents, fills,
 * rules and tables. Decorator cases render a single cell and read back its attributes. Splitting
 * and wrapping cases flatten the result to plain strings, either through line_texts here or
 * row_texts from screen_probe, so that whole layouts compare as text. Table-driven cases use
 * SCOPED_TRACE so that a failure names the input that caused it.
 */
#include "tui/styled_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ftxui/screen/color.hpp>

#include "screen_probe.h"

namespace drovik {
namespace {

using ftxui::Color;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::row_texts;
using testing::span;

// Renders one character through the decorator on a 1x1 screen and returns that cell. When link is
// given, it receives the address that the screen stores under the cell's hyperlink id.
ftxui::Pixel styled_pixel(std::string_view style, std::string* link = nullptr) {
  ftxui::Screen screen(1, 1);
  ftxui::Render(screen, ftxui::text("x") | style_decorator(style));
  if (link) *link = screen.Hyperlink(screen.PixelAt(0, 0).hyperlink);
  return screen.PixelAt(0, 0);
}

TEST(StyleDecorator, EveryStyleTheSystemPrintsWith) {
  struct Case {
    std::string style;
    bool bold = false;
    bool dim = false;
    bool underlined = false;
    bool strikethrough = false;
    bool inverted = false;
    Color foreground = Color::Default;
    Color background = Color::Default;
  };
  // Each case spells out fields only up to the last one that differs from its default, and the
  // remaining members keep their defaults. That is why "on blue" must list five false flags and
  // the default foreground before it can reach the background field. The cases also show that
  // style words match in any case and that unknown words are skipped without affecting the words
  // around them.
  const Case cases[] = {
      {"default"},
      {"red", false, false, false, false, false, Color::Red},
      {"green", false, false, false, false, false, Color::Green},
      {"yellow", false, false, false, false, false, Color::Yellow},
      {"blue", false, false, false, false, false, Color::Blue},
      {"white", false, false, false, false, false, Color::GrayLight},
      {"bold", true},
      {"underline", false, false, true},
      {"bold underline", true, false, true},
      {"bold yellow", true, false, false, false, false, Color::Yellow},
      {"bold green", true, false, false, false, false, Color::Green},
      {"on blue", false, false, false, false, false, Color::Default, Color::Blue},
      // No italic in the toolkit: it underlines.
      {"italic", false, false, true},
      {"dim strike reverse", false, true, false, true, true},
      {"BOLD Red", true, false, false, false, false, Color::Red},
      {"bright_cyan on #1e1e1e", false, false, false, false, false, Color::CyanLight, Color::RGB(0x1e, 0x1e, 0x1e)},
      {"rgb(1,2,3)", false, false, false, false, false, Color::RGB(1, 2, 3)},
      {"color(200)", false, false, false, false, false, Color(static_cast<Color::Palette256>(200))},
      {"red blue", false, false, false, false, false, Color::Blue},  // the last colour wins
      {"frobnicate #zzzzzz bold", true},                             // unknown words ignored
      {"not bold underline", false, false, true},
      {"on", false},
      {"  ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    ftxui::Pixel pixel = styled_pixel(c.style);
    EXPECT_EQ(pixel.bold, c.bold);
    EXPECT_EQ(pixel.dim, c.dim);
    EXPECT_EQ(pixel.underlined, c.underlined);
    EXPECT_EQ(pixel.strikethrough, c.strikethrough);
    EXPECT_EQ(pixel.inverted, c.inverted);
    EXPECT_TRUE(pixel.foreground_color == c.foreground);
    EXPECT_TRUE(pixel.background_color == c.background);
  }
}

TEST(StyleDecorator, LinkWordMakesAHyperlinkKeepingTheAddressCase) {
  std::string link;
  // The style words match in any letter case, as "BOLD Red" shows, but the address after "link"
  // must come through with its letters exactly as given.
  ftxui::Pixel pixel = styled_pixel("bold link https://Example.com/A?b=1", &link);
  EXPECT_TRUE(pixel.bold);
  EXPECT_EQ(link, "https://Example.com/A?b=1");
}

TEST(SpanDecorator, LinkLosesControlCharactersThatWouldEndTheTerminalSequence) {
  ftxui::Screen screen(4, 1);
  // The address embeds ESC, an OSC 8 introducer and BEL. The expected link is the same text with
  // only the ESC and BEL bytes removed.
  Span span{"link", "default", "https://a.test/\x1b]8;;evil\x07x"};
  ftxui::Render(screen, ftxui::text(span.text) | span_decorator(span));
  EXPECT_EQ(screen.Hyperlink(screen.PixelAt(0, 0).hyperlink), "https://a.test/]8;;evilx");
  // No BEL may appear anywhere in the rendered output, not just inside the stored link.
  EXPECT_EQ(screen.ToString().find('\x07'), std::string::npos);
}

// Joins each line's span texts and drops their styles, so a line compares as one string.
std::vector<std::string> line_texts(const StyledLines& lines) {
  std::vector<std::string> out;
  for (const StyledLine& line : lines) {
    std::string text;
    for (const Span& span : line.spans) text += span.text;
    out.push_back(text);
  }
  return out;
}

TEST(SplitLines, BreaksAtNewlinesInsideSpans) {
  struct Case {
    StyledText text;
    std::vector<std::string> lines;
  };
  // Empty input, or one empty span, still yields one empty line. "\r\n" counts as a single break,
  // while a lone "\r" is dropped, so "a\r\nb\rc" gives "a" and "bc". A newline that ends one span
  // followed by a newline that starts the next leaves an empty line between them.
  const Case cases[] = {
      {{span("one line")}, {"one line"}},
      {{}, {""}},
      {{span("")}, {""}},
      {{span("\nopens a block")}, {"", "opens a block"}},
      {{span("ends\n")}, {"ends", ""}},
      {{span("a\r\nb\rc")}, {"a", "bc"}},
      {{span("a\n"), span("\nb")}, {"a", "", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(line_texts(split_lines(c.text)), ElementsAreArray(c.lines));
  }
}

TEST(SplitLines, SpansKeepTheirStyleOnEachSide) {
  StyledLines lines = split_lines({span("a\nb", "red", "https://r.test"), span("c", "blue")});
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(lines[0].spans.size(), 1u);
  EXPECT_EQ(lines[0].spans[0].style, "red");
  ASSERT_EQ(lines[1].spans.size(), 2u);
  EXPECT_EQ(lines[1].spans[0].text, "b");
  EXPECT_EQ(lines[1].spans[0].link, "https://r.test");
  EXPECT_EQ(lines[1].spans[1].style, "blue");
}

// Wraps one unstyled span at the given width and returns the rows as plain text.
std::vector<std::string> wrapped(std::string text, int width) {
  StyledLine line;
  line.spans = {span(std::move(text))};
  return row_texts(wrap_line(line, width));
}

TEST(WrapLine, BreaksAtBlanksAndInsideWordsOnlyWhenTheyAreTooLong) {
  struct Case {
    std::string text;
    int width;
    std::vector<std::string> rows;
  };
  // The tab in "a\tb" expands to the next eight-column stop, which puts seven blanks after "a". In
  // "ab abcdefghij" the long word moves to a fresh row before it is cut at 5 cells. Each emoji
  // takes 2 cells, so at width 3 only one fits per row. Width 0 still produces the text on one
  // row.
  const Case cases[] = {
      {"hello world foo", 11, {"hello world", "foo"}},
      {"hello world foo", 80, {"hello world foo"}},
      {"abcdefghijkl", 5, {"abcde", "fghij", "kl"}},
      {"ab abcdefghij", 5, {"ab", "abcde", "fghij"}},
      {"aaa   bbb", 4, {"aaa", "bbb"}},  // blanks at the break go
      {"a  b", 10, {"a  b"}},
      {"    indented", 20, {"    indented"}},
      {"", 10, {""}},
      {"a\tb", 20, {"a       b"}},
      {"中文字符", 5, {"中文", "字符"}},  // a wide character never straddles rows
      {"a中文", 4, {"a中", "文"}},
      {"🤘🤘🤘", 3, {"🤘", "🤘", "🤘"}},
      {"Steps to start droviking!🤘", 26, {"Steps to start", "droviking!🤘"}},
      {"x", 0, {"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " @" + std::to_string(c.width));
    EXPECT_THAT(wrapped(c.text, c.width), ElementsAreArray(c.rows));
  }
}

TEST(WrapLine, AWideCharacterWiderThanTheRowShowsAsAnEllipsis) {
  EXPECT_THAT(wrapped("中中", 1), ElementsAre("…", "…"));
  // At width 1, "a" fits on its own row, but the 2-cell 中 cannot fit and so becomes "…".
  EXPECT_THAT(wrapped("a中", 1), ElementsAre("a", "…"));
}

// The 2-cell prefix at width 3 leaves one cell, which is too narrow for 中. The prefix is therefore
// dropped for every row of that line, including the "ab" row. With "abc" the prefix stays, and
// each row carries one letter.
TEST(WrapLine, PrefixLeavingOneCellIsLeftOutWhenTheLineHoldsAWideCharacter) {
  StyledLine line;
  line.prefix = share({span("▌ ")});
  line.hanging = line.prefix;
  line.spans = {span("中文 ab")};
  EXPECT_THAT(row_texts(wrap_line(line, 3)), ElementsAre("中", "文", "ab"));
  line.spans = {span("abc")};
  EXPECT_THAT(row_texts(wrap_line(line, 3)), ElementsAre("▌ a", "▌ b", "▌ c"));
}

// For every width from 2 to 40, no row may exceed the width. Removing blanks from the joined rows
// must also give the original text without blanks, so only blanks at breaks may be lost.
TEST(WrapLine, NoRowIsWiderThanTheLogAndNoTextIsLost) {
  const std::string text =
      "The quick brown fox — naïve café — jumps over supercalifragilisticexpialidocious "
      "dogs: 日本語のテキスト and 🤘 emoji, then   several   blanks and a/very/long/path/name.cpp.";
  auto squeeze = [](const std::string& s) {
    std::string out;
    for (char c : s)
      if (c != ' ') out.push_back(c);
    return out;
  };
  for (int width = 2; width <= 40; ++width) {
    SCOPED_TRACE(width);
    std::string joined;
    for (const std::string& row : wrapped(text, width)) {
      EXPECT_LE(text_width(row), width) << row;
      joined += row;
    }
    EXPECT_EQ(squeeze(joined), squeeze(text));
  }
}

// At width 7, "aaa bbb" fills row 0 exactly. The leading blank of " ccc" goes at the break, and
// "ccc" keeps the blue style and the link.
TEST(WrapLine, EachPieceKeepsTheStyleAndLinkOfItsSpan) {
  StyledLine line;
  line.spans = {span("aaa bbb", "red"), span(" ccc", "blue", "https://c.test")};
  std::vector<StyledRow> rows = wrap_line(line, 7);
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[0].spans.size(), 1u);
  EXPECT_EQ(rows[0].spans[0].text, "aaa bbb");
  EXPECT_EQ(rows[0].spans[0].style, "red");
  ASSERT_EQ(rows[1].spans.size(), 1u);
  EXPECT_EQ(rows[1].spans[0].text, "ccc");
  EXPECT_EQ(rows[1].spans[0].style, "blue");
  EXPECT_EQ(rows[1].spans[0].link, "https://c.test");
}

// "see bold." needs 9 cells at width 8. The break falls at the blank, not between "bold" and ".",
// even though those two sit in different spans.
TEST(WrapLine, WordsRunningAcrossSpansStayTogether) {
  StyledLine line;
  line.spans = {span("see "), span("bold", "bold"), span(".")};
  EXPECT_THAT(row_texts(wrap_line(line, 8)), ElementsAre("see", "bold."));
}

// The first row is the 2-cell bullet plus the 7 cells of "one two", which fills width 9 exactly.
// The rows after it start with the 2-cell hanging indent.
TEST(WrapLine, PrefixStartsTheFirstRowAndHangingTheOthers) {
  StyledLine line;
  line.prefix = share({span("• ", "bold")});
  line.hanging = share({span("  ")});
  line.spans = {span("one two three four")};
  EXPECT_THAT(row_texts(wrap_line(line, 9)), ElementsAre("• one two", "  three", "  four"));
}

// A 5-cell prefix at width 5 leaves nothing for text, so both the prefix and the hanging indent
// are omitted.
TEST(WrapLine, PrefixesThatLeaveNoRoomAreLeftOut) {
  StyledLine line;
  line.prefix = share({span(">>>>>")});
  line.hanging = share({span("     ")});
  line.spans = {span("abc def")};
  EXPECT_THAT(row_texts(wrap_line(line, 5)), ElementsAre("abc", "def"));
}

// fill_from is 1 on every row, which matches the one prefix span rather than its two cells.
TEST(WrapLine, FillStartsAfterThePrefix) {
  StyledLine line;
  line.prefix = share({span("▌ ")});
  line.hanging = share({span("▌ ")});
  line.spans = {span(" code line")};
  line.fill = "on #1e1e1e";
  std::vector<StyledRow> rows = wrap_line(line, 8);
  ASSERT_EQ(rows.size(), 2u);
  for (const StyledRow& row : rows) {
    EXPECT_EQ(row.fill, "on #1e1e1e");
    EXPECT_EQ(row.fill_from, 1u);
  }
}

// A rule line has no spans. After the 2-cell prefix, it draws 4 rule characters to reach width 6.
TEST(WrapLine, RuleRunsAcrossTheWidthAfterThePrefix) {
  StyledLine line;
  line.prefix = share({span("▌ ")});
  line.rule = true;
  EXPECT_THAT(row_texts(wrap_line(line, 6)), ElementsAre("▌ ────"));
}

// Builds a line holding only a table. Each cell becomes one unstyled span, and align defaults to
// empty.
StyledLine table_line(std::vector<std::vector<std::string>> cells, std::vector<CellAlign> align = {}) {
  auto table = std::make_shared<StyledTable>();
  table->align = std::move(align);
  for (auto& row : cells) {
    std::vector<StyledText> styled;
    for (auto& cell : row) styled.push_back({span(cell)});
    table->rows.push_back(std::move(styled));
  }
  StyledLine line;
  line.table = table;
  return line;
}

// Each column is its widest cell plus one blank on each side, so "long name" (9 cells) gives 11
// dashes. N is right-aligned, and Mid centres "x" within 3 cells.
TEST(WrapLine, TableAtItsNaturalWidthWithAlignment) {
  StyledLine line = table_line({{"Name", "N", "Mid"}, {"a", "1", "x"}, {"long name", "22", "yy"}},
                               {CellAlign::left, CellAlign::right, CellAlign::center});
  EXPECT_THAT(row_texts(wrap_line(line, 80)),
              ElementsAre("┌───────────┬────┬─────┐", "│ Name      │  N │ Mid │", "├───────────┼────┼─────┤",
                          "│ a         │  1 │  x  │", "│ long name │ 22 │ yy  │", "└───────────┴────┴─────┘"));
}

// The natural width exceeds 24. "File"/"a.cpp" keeps its 7 cells and 3 borders take 3 more, which
// leaves 14 for the Why column, or 12 of text. Its cell then wraps at blanks.
TEST(WrapLine, NarrowTableShrinksTheWidestColumnAndWrapsItsCells) {
  StyledLine line = table_line({{"File", "Why"}, {"a.cpp", "because the parser needed a fix"}});
  std::vector<std::string> rows = row_texts(wrap_line(line, 24));
  EXPECT_THAT(rows, ElementsAre("┌───────┬──────────────┐", "│ File  │ Why          │", "├───────┼──────────────┤",
                                "│ a.cpp │ because the  │", "│       │ parser       │", "│       │ needed a fix │",
                                "└───────┴──────────────┘"));
  for (const auto& row : rows) EXPECT_LE(text_width(row), 24);
}

// Borders for three one-cell columns would need 13 cells, which does not fit in 9. Each row
// becomes its cells joined by " | ".
TEST(WrapLine, TableTooNarrowForBordersBecomesLinesOfCells) {
  StyledLine line = table_line({{"a", "b", "c"}, {"1", "2", "3"}});
  EXPECT_THAT(row_texts(wrap_line(line, 9)), ElementsAre("a | b | c", "1 | 2 | 3"));
}

// An empty row must still occupy one line, so the "x" that follows lands on screen row 1.
TEST(RowElement, EmptyRowStillTakesALine) {
  ftxui::Screen screen(3, 2);
  ftxui::Render(screen, ftxui::vbox({row_element(StyledRow{}), ftxui::text("x")}));
  EXPECT_EQ(screen.PixelAt(0, 1).character, "x");
}

}  // namespace
}  // namespace drovik
