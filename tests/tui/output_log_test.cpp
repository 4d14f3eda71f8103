/*
 * Tests OutputLog, the scrolling log made by make_output_log. Tests write plain text, styled spans
 * and markdown into it and read back the ftxui::Screen that render_screen draws. The helper shown
 * strips the one-cell padding and trailing empty rows so that tests compare plain rows. Scrolling
 * is checked through following: keys, wheel events and scroll_by move the view away from the end,
 * while any write or a return to the bottom turns following back on. Tests that scroll first call
 * shown once, so the log has been laid out at a size before the view is moved.
 */
#include "tui/output_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ftxui/component/event.hpp>
#include <ftxui/component/mouse.hpp>
#include <ftxui/screen/color.hpp>

#include "screen_probe.h"

namespace drovik {
namespace {

using ftxui::Color;
using ftxui::Event;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::find_text;
using ::testing::HasSubstr;
using testing::pixel_at_text;
using testing::span;

// Colours every log cell is expected to use for its background and for plain text.
const Color kBackground = Color::RGB(0x2f, 0x2f, 0x2f);
const Color kText = Color::RGB(0xff, 0xff, 0xff);

class OutputLogTest : public ::testing::Test {
 protected:
  /// The rows of text inside the padding, without trailing empty rows.
  std::vector<std::string> shown(int width = 20, int height = 10) {
    // Splitting on newlines always yields a last piece. Resizing to height then pads or trims the
    // list to exactly one string per screen row.
    std::string text = screen_text(log->render_screen(width, height));
    std::vector<std::string> rows;
    std::size_t start = 0;
    while (true) {
      std::size_t end = text.find('\n', start);
      rows.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    rows.resize(static_cast<std::size_t>(height));
    // The first and last rows are padding and must be empty; the rows between them are the log's
    // text rows.
    std::vector<std::string> inner(rows.begin() + 1, rows.end() - 1);
    EXPECT_EQ(rows.front(), "");
    EXPECT_EQ(rows.back(), "");
    for (std::string& row : inner) {
      if (!row.empty()) {
        // Each non-empty row starts with the left padding cell, which is removed so that rows read
        // as written.
        EXPECT_EQ(row[0], ' ') << row;
        row.erase(0, 1);
      }
    }
    while (!inner.empty() && inner.back().empty()) inner.pop_back();
    return inner;
  }

  void write_numbered(int count, int from = 0) {
    for (int i = from; i < from + count; ++i) log->write_text("line " + std::to_string(i));
  }

  // Inclusive at both ends, matching the rows expected on screen.
  static std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i <= to; ++i) lines.push_back("line " + std::to_string(i));
    return lines;
  }

  // Sends a mouse event with the given button at (x, y) and returns whether the log handled it.
  // The default point lies inside a 20 by 10 log.
  bool wheel(ftxui::Mouse::Button button, int x = 5, int y = 5) {
    ftxui::Mouse mouse;
    mouse.button = button;
    mouse.x = x;
    mouse.y = y;
    return log->OnEvent(Event::Mouse("", mouse));
  }

  // A new log for each test.
  std::shared_ptr<OutputLog> log = make_output_log();
};

TEST_F(OutputLogTest, WhiteTextOnDarkGreyInsideOneCellOfPadding) {
  log->write_text(std::string(30, 'x'));
  ftxui::Screen screen = log->render_screen(10, 6);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 10; ++x) {
      const ftxui::Pixel& pixel = screen.PixelAt(x, y);
      EXPECT_TRUE(pixel.background_color == kBackground) << x << "," << y;
      // At 10 by 6 the padding is the outer ring, which leaves 8 by 4 cells for text.
      bool padding = x == 0 || x == 9 || y == 0 || y == 5;
      if (padding) {
        EXPECT_EQ(pixel.character, " ") << x << "," << y;
      }
    }
  }
  EXPECT_EQ(screen.PixelAt(1, 1).character, "x");
  EXPECT_TRUE(screen.PixelAt(1, 1).foreground_color == kText);
  // 30 cells in rows of 8: six on the fourth row.
  EXPECT_EQ(screen.PixelAt(6, 4).character, "x");
  EXPECT_EQ(screen.PixelAt(7, 4).character, " ");
}

TEST_F(OutputLogTest, WrapsAtTheLogWidthAndNeverScrollsSideways) {
  log->write_text("alpha beta gamma delta");
  log->write_text(std::string(25, 'w'));
  log->write_text("中文中文中文");
  log->write({span("Steps to start droviking!🤘", "bold")});
  // At width 12 the text area is 10 cells. Words wrap at spaces, an unbroken run splits every 10
  // cells, and five wide glyphs fill a row. The emoji does not fit after droviking! and moves to
  // its own row.
  EXPECT_THAT(shown(12, 20), ElementsAre("alpha beta", "gamma", "delta", "wwwwwwwwww", "wwwwwwwwww", "wwwww",
                                         "中文中文中", "文", "Steps to", "start", "droviking!", "🤘"));
}

TEST_F(OutputLogTest, NewlinesInsideSpansBreakLines) {
  // Two write calls make two entries, however many rows their newlines produce. A newline at the
  // end of an entry's text, or at its start, yields an empty row.
  log->write({span("a\nb"), span("c\n", "red")});
  log->write_text("\nopens a block");
  EXPECT_THAT(shown(), ElementsAre("a", "bc", "", "", "opens a block"));
  EXPECT_EQ(log->size(), 2u);
}

TEST_F(OutputLogTest, EachSpanShowsInItsOwnStyle) {
  log->write({span("ok", "green"), span(" failed", "red"), span(" plain"), span(" go", "bold green")});
  log->write_text("Welcome to drovik!", "on blue");
  ftxui::Screen screen = log->render_screen(40, 6);
  EXPECT_TRUE(pixel_at_text(screen, "ok").foreground_color == Color::Green);
  EXPECT_TRUE(pixel_at_text(screen, "failed").foreground_color == Color::Red);
  EXPECT_TRUE(pixel_at_text(screen, "plain").foreground_color == kText);
  // An unstyled span uses the default white, without bold.
  EXPECT_FALSE(pixel_at_text(screen, "plain").bold);
  EXPECT_TRUE(pixel_at_text(screen, "go").bold);
  // The background colour covers the text only, not the rest of the row.
  EXPECT_TRUE(pixel_at_text(screen, "Welcome").background_color == Color::Blue);
  EXPECT_TRUE(pixel_at_text(screen, "!").background_color == Color::Blue);
  auto end = find_text(screen, "!");
  ASSERT_TRUE(end);
  // The cell right after the last character must show the log's own background.
  EXPECT_TRUE(screen.PixelAt(end->x + 1, end->y).background_color == kBackground);
}

TEST_F(OutputLogTest, LiteralTextIsNeverReadAsMarkup) {
  // Brackets and asterisks passed to write_text stay literal, unlike write_markdown below.
  log->write_text("[bold red]not markup[/] **nor this**");
  ftxui::Screen screen = log->render_screen(60, 4);
  EXPECT_TRUE(find_text(screen, "[bold red]not markup[/] **nor this**"));
  EXPECT_FALSE(pixel_at_text(screen, "not").bold);
  EXPECT_TRUE(pixel_at_text(screen, "not").foreground_color == kText);
}

TEST_F(OutputLogTest, MarkdownEntriesRenderStyledWithClickableLinks) {
  log->write_markdown("**bold** and [site](https://e.test/page)");
  ftxui::Screen screen = log->render_screen(40, 4);
  EXPECT_TRUE(find_text(screen, "bold and site"));
  EXPECT_FALSE(find_text(screen, "*"));
  EXPECT_TRUE(pixel_at_text(screen, "bold").bold);
  // The link address is emitted as an OSC 8 hyperlink sequence in the screen's output.
  EXPECT_THAT(screen.ToString(), HasSubstr("\x1b]8;;https://e.test/page\x1b\\"));
}

TEST_F(OutputLogTest, SpanLinksAreClickableToo) {
  // A span becomes a link either through a style of the form link followed by an address or
  // through the third span argument.
  log->write({span("Open "), span("http://127.0.0.1:8000", "link http://127.0.0.1:8000")});
  log->write({span("docs", "blue", "https://docs.test")});
  std::string out = log->render_screen(40, 5).ToString();
  EXPECT_THAT(out, HasSubstr("\x1b]8;;http://127.0.0.1:8000\x1b\\"));
  EXPECT_THAT(out, HasSubstr("\x1b]8;;https://docs.test\x1b\\"));
}

TEST_F(OutputLogTest, EmptyMarkdownStillTakesARow) {
  // Empty markdown still produces one blank row, so the next entry starts one row down.
  log->write_markdown("");
  log->write_text("x");
  EXPECT_THAT(shown(), ElementsAre("", "x"));
}

TEST_F(OutputLogTest, FollowsTheEndAsEntriesAreWritten) {
  // 100 entries at height 10 leave 8 text rows, so the last eight entries, 92 to 99, show.
  write_numbered(100);
  EXPECT_THAT(shown(), ElementsAreArray(numbered(92, 99)));
  write_numbered(1, 100);
  EXPECT_THAT(shown(), ElementsAreArray(numbered(93, 100)));
  EXPECT_TRUE(log->following());
}

TEST_F(OutputLogTest, ScrolledUpStaysUntilTheUserReturnsToTheEndOrSomethingIsWritten) {
  write_numbered(100);
  shown();
  // PageUp moves a page of 8 rows, from 92–99 to 84–91, and stops following.
  EXPECT_TRUE(log->OnEvent(Event::PageUp));
  EXPECT_FALSE(log->following());
  EXPECT_THAT(shown(), ElementsAreArray(numbered(84, 91)));
  EXPECT_THAT(shown(), ElementsAreArray(numbered(84, 91))) << "a frame alone does not move the view";

  // Up and then down returns to the same place without reaching the end, so following stays false;
  // only the next PageDown, which reaches the bottom, restores it.
  EXPECT_TRUE(log->OnEvent(Event::PageUp));
  EXPECT_TRUE(log->OnEvent(Event::PageDown));
  EXPECT_THAT(shown(), ElementsAreArray(numbered(84, 91)));
  EXPECT_FALSE(log->following());
  EXPECT_TRUE(log->OnEvent(Event::PageDown));
  EXPECT_TRUE(log->following());
  EXPECT_THAT(shown(), ElementsAreArray(numbered(92, 99)));
}

TEST_F(OutputLogTest, EveryWriteScrollsToTheEnd) {
  write_numbered(100);
  shown();
  // Scrolled back by each way there is, then one entry arrives: it shows at the bottom.
  for (const Event& key : {Event::PageUp, Event::Home}) {
    log->OnEvent(key);
    EXPECT_FALSE(log->following());
    // A write after scrolling back turns following back on and shows the newest entry at the
    // bottom.
    write_numbered(1, static_cast<int>(log->size()));
    EXPECT_TRUE(log->following());
    int last = static_cast<int>(log->size()) - 1;
    EXPECT_THAT(shown(), ElementsAreArray(numbered(last - 7, last)));
  }
  // Wheel scrolling stops following too, and a markdown write jumps back to the end as well.
  wheel(ftxui::Mouse::WheelUp);
  EXPECT_FALSE(log->following());
  log->write_markdown("**done**");
  EXPECT_EQ(shown().back(), "done");
}

TEST_F(OutputLogTest, HomeAndEnd) {
  write_numbered(50);
  shown();
  EXPECT_TRUE(log->OnEvent(Event::Home));
  EXPECT_THAT(shown(), ElementsAreArray(numbered(0, 7)));
  EXPECT_TRUE(log->OnEvent(Event::PageUp));  // already at the top
  EXPECT_THAT(shown(), ElementsAreArray(numbered(0, 7)));
  // End turns following back on and shows the last eight rows.
  EXPECT_TRUE(log->OnEvent(Event::End));
  EXPECT_TRUE(log->following());
  EXPECT_THAT(shown(), ElementsAreArray(numbered(42, 49)));
}

TEST_F(OutputLogTest, MouseWheelOverTheLogScrollsThreeRows) {
  write_numbered(50);
  shown();
  EXPECT_TRUE(wheel(ftxui::Mouse::WheelUp));
  // One wheel step moves three rows, so 42–49 becomes 39–46.
  EXPECT_THAT(shown(), ElementsAreArray(numbered(39, 46)));
  EXPECT_FALSE(wheel(ftxui::Mouse::WheelUp, 30, 5));  // outside the log
  // A left click is not handled and leaves the view where it was.
  EXPECT_FALSE(wheel(ftxui::Mouse::Left));
  EXPECT_THAT(shown(), ElementsAreArray(numbered(39, 46)));
  EXPECT_TRUE(wheel(ftxui::Mouse::WheelDown));
  EXPECT_TRUE(log->following());
  // Keys the log does not use are reported as unhandled.
  EXPECT_FALSE(log->OnEvent(Event::Character('a')));
}

TEST_F(OutputLogTest, ScrollingALogThatFitsChangesNothing) {
  write_numbered(3);
  shown();
  // Three entries fit in the view, so there is nothing to scroll: the view stays on the end and
  // following stays true.
  log->OnEvent(Event::PageUp);
  log->OnEvent(Event::Home);
  EXPECT_TRUE(log->following());
  EXPECT_THAT(shown(), ElementsAreArray(numbered(0, 2)));
}

TEST_F(OutputLogTest, WrappedEntriesScrollRowByRow) {
  for (int i = 0; i < 4; ++i) log->write_text("entry" + std::to_string(i) + " aaaa bbbb cccc");
  // Width 14 gives 12 text cells, so each entry takes two rows. scroll_by counts rows, not
  // entries, so a view can start halfway through an entry; for example, -1 shows the second row of
  // entry2 above the first row of entry3.
  EXPECT_THAT(shown(14, 4), ElementsAre("entry3 aaaa", "bbbb cccc"));
  log->scroll_by(-1);
  EXPECT_THAT(shown(14, 4), ElementsAre("bbbb cccc", "entry3 aaaa"));
  log->scroll_by(-2);
  EXPECT_THAT(shown(14, 4), ElementsAre("bbbb cccc", "entry2 aaaa"));
  log->scroll_by(1);
  EXPECT_THAT(shown(14, 4), ElementsAre("entry2 aaaa", "bbbb cccc"));
}

TEST_F(OutputLogTest, ResizingKeepsAScrolledViewAndFollowsWhenTheEndComesIntoView) {
  for (int i = 0; i < 5; ++i) log->write_text("word" + std::to_string(i) + " word word word");
  EXPECT_EQ(shown(12, 10).size(), 8u);  // each entry takes two rows at this width
  log->OnEvent(Event::Home);
  EXPECT_FALSE(log->following());
  EXPECT_THAT(shown(8, 10).front(), "word0");  // narrower: the top stays on the first entry
  EXPECT_FALSE(log->following());
  // At width 40 every entry fits on one row, so the end comes into view and following turns back
  // on.
  EXPECT_THAT(shown(40, 10), ElementsAre("word0 word word word", "word1 word word word", "word2 word word word",
                                         "word3 word word word", "word4 word word word"));
  EXPECT_TRUE(log->following());
}

TEST_F(OutputLogTest, TenThousandEntriesShowTheirLastLines) {
  // Plain and markdown entries alternate, so both kinds are laid out at this size.
  for (int i = 0; i < 10000; ++i) {
    if (i % 2 == 0) {
      log->write_text("plain entry " + std::to_string(i));
    } else {
      log->write_markdown("**entry** " + std::to_string(i) + " with `code`");
    }
  }
  EXPECT_EQ(log->size(), 10000u);
  std::vector<std::string> rows = shown(100, 40);
  // Height 40 leaves 38 text rows, one per entry at width 100, so entries 9962 to 9999 show.
  ASSERT_EQ(rows.size(), 38u);
  EXPECT_EQ(rows.back(), "entry 9999 with code");
  EXPECT_EQ(rows.front(), "plain entry 9962");
  log->OnEvent(Event::Home);
  EXPECT_EQ(shown(100, 40).front(), "plain entry 0");
}

TEST_F(OutputLogTest, TakesTheHeightItsParentLeaves) {
  write_numbered(20);
  ftxui::Screen screen(20, 8);
  ftxui::Render(screen, ftxui::vbox({log->Render(), ftxui::text("prompt")}));
  EXPECT_EQ(screen.PixelAt(0, 7).character, "p");
  auto last = find_text(screen, "line 19");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->y, 5);  // above the bottom padding row
  EXPECT_TRUE(find_text(screen, "line 15"));
  EXPECT_FALSE(find_text(screen, "line 14"));
}

}  // namespace
}  // namespace drovik
