/*
 * Tests render_markdown, which turns markdown into StyledLines, along with wrap_line,
 * decode_entity and row_element. Most checks lay the lines out at a fixed width with laid_out and
 * compare plain rows. span_with finds the span holding a given text so that its style or link can
 * be checked. Other tests draw rows into a real ftxui::Screen to catch any cell past the width.
 * Deeply nested input checks that styles stay short and that prefixes are shared between lines.
 */
#include "tui/markdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "screen_probe.h"

namespace drovik {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::laid_out;

TEST(RenderMarkdown, BlocksLaidOutAsLines) {
  struct Case {
    std::string name;
    std::string markdown;
    std::vector<std::string> lines;
    // Layout width for each case. Only the rule case narrows it, which makes the rule exactly ten
    // cells long.
    int width = 40;
  };
  // The expected rows show the layout rules. Code blocks are indented one cell, bullets change
  // glyph with depth, quotes get a bar prefix, and blocks are separated by an empty row. Table
  // columns fit their widest cell, and --: right-aligns a column.
  const Case cases[] = {
      {"strong loses its asterisks", "**bold**", {"bold"}},
      {"emphasis", "a *b* _c_", {"a b c"}},
      {"strikethrough", "~~gone~~", {"gone"}},
      {"inline code keeps its text", "run `x = *1*` now", {"run x = *1* now"}},
      {"heading", "# Title\ntext", {"Title", "", "text"}},
      {"paragraphs apart", "a\n\nb", {"a", "", "b"}},
      {"soft break joins", "a\nb", {"a b"}},
      {"hard break splits", "a  \nb", {"a", "b"}},
      {"fenced code keeps indentation", "```cpp\nif (x) {\n  y();\n}\n```", {" if (x) {", "   y();", " }"}},
      {"indented code", "    one\n    two", {" one", " two"}},
      {"empty code block", "```\n```", {" "}},
      {"bullets", "- a\n- b", {"• a", "• b"}},
      {"nested bullets", "- a\n  - b\n    - c\n- d", {"• a", "  ◦ b", "    ▪ c", "• d"}},
      {"numbers keep their start", "3. a\n4. b", {"3. a", "4. b"}},
      {"loose list", "- a\n\n- b", {"• a", "", "• b"}},
      {"list after a paragraph", "Intro:\n- a\n- b\n\nAfter", {"Intro:", "", "• a", "• b", "", "After"}},
      {"second paragraph of an item", "1. a\n\n   more\n2. b", {"1. a", "", "   more", "", "2. b"}},
      {"code in an item", "- a\n\n  ```\n  x\n  ```", {"• a", "", "   x"}},
      {"empty item keeps its marker", "-\n- b", {"• ", "• b"}},
      {"task list", "- [x] done\n- [ ] todo", {"• [x] done", "• [ ] todo"}},
      {"quote", "> q\n>\n> r", {"▌ q", "▌", "▌ r"}},
      {"nested quote", "> a\n> > b", {"▌ a", "▌", "▌ ▌ b"}},
      {"list in a quote", "> - a\n> - b", {"▌ • a", "▌ • b"}},
      {"rule", "a\n\n---\n\nb", {"a", "", "──────────", "", "b"}, 10},
      {"entities decoded", "&amp; &lt;x&gt; &#65;&#x42; &copy; &bogus;", {"& <x> AB © &bogus;"}},
      {"entities stay raw in code", "`&amp;`", {"&amp;"}},
      {"brackets are not markup", "[bold]x[/bold]", {"[bold]x[/bold]"}},
      {"raw HTML is shown as typed", "<b>x</b>\n\n<div>\ny\n</div>", {"<b>x</b>", "", "<div> y </div>"}},
      {"link shows its text", "[site](https://e.test)", {"site"}},
      {"nothing", "", {}},
      {"table",
       "| A | B |\n|---|--:|\n| 1 | 22 |",
       {"┌───┬────┐", "│ A │  B │", "├───┼────┤", "│ 1 │ 22 │", "└───┴────┘"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is rendered and then laid out, so a failure may come from either step;
    // SCOPED_TRACE names the case.
    EXPECT_THAT(laid_out(render_markdown(c.markdown), c.width), ElementsAreArray(c.lines));
  }
}

TEST(RenderMarkdown, LongItemTextWrapsUnderItself) {
  // At width 11, the wrapped rows of an item start under its text, two cells in. The quote inside
  // the item keeps both that indent and its bar.
  EXPECT_THAT(laid_out(render_markdown("- one two three four\n  > five six"), 11),
              ElementsAre("• one two", "  three", "  four", "  ▌ five", "  ▌ six"));
}

// The span that holds `text` on the rendered lines.
Span span_with(const StyledLines& lines, std::string_view text) {
  for (const StyledLine& line : lines) {
    for (const Span& span : line.spans) {
      if (span.text.find(text) != std::string::npos) return span;
    }
    // Table lines keep their cells apart from line.spans, so the spans of every cell are searched
    // too.
    if (line.table) {
      for (const auto& row : line.table->rows) {
        for (const auto& cell : row) {
          for (const Span& span : cell) {
            if (span.text.find(text) != std::string::npos) return span;
          }
        }
      }
    }
  }
  // When nothing matches, the test fails here and an empty Span is returned, so the caller's
  // checks fail against empty fields instead of crashing.
  ADD_FAILURE() << "no span holds " << text;
  return {};
}

TEST(RenderMarkdown, InlineStylesStack) {
  // Each marker maps to a style word, and nested markers join their words, so *both* inside **
  // gives bold italic. Inline code and links use named styles.
  StyledLines lines = render_markdown("plain **strong *both*** `code` ~~del~~ *em*");
  EXPECT_EQ(span_with(lines, "plain").style, "default");
  EXPECT_EQ(span_with(lines, "strong").style, "bold");
  EXPECT_EQ(span_with(lines, "both").style, "bold italic");
  EXPECT_EQ(span_with(lines, "code").style, kInlineCodeStyle);
  EXPECT_EQ(span_with(lines, "del").style, "strike");
  EXPECT_EQ(span_with(lines, "em").style, "italic");
}

TEST(RenderMarkdown, AStyleAlreadyInForceIsNotRepeated) {
  // Words join in the order the markers opened, so italic then bold gives italic bold. An inner *
  // inside an outer * adds nothing.
  StyledLines lines = render_markdown("*a **b *c* d** e*");
  EXPECT_EQ(span_with(lines, "c").style, "italic bold");
  EXPECT_EQ(span_with(lines, "e").style, "italic");
  // Nesting thousands deep: each piece of text keeps one short style, not one per level.
  std::string deep;
  // 3000 openers and 3000 closers surround core; a style that grew by one word per level would be
  // thousands of words long.
  for (int i = 0; i < 3000; ++i) deep += "*a ";
  deep += "core";
  for (int i = 0; i < 3000; ++i) deep += " b*";
  EXPECT_EQ(span_with(render_markdown(deep), "core").style, "italic");
}

TEST(RenderMarkdown, HeadingLevelsAndTableHeaders) {
  // Each heading level has its own style; table header cells are bold and body cells default.
  StyledLines lines = render_markdown("# One\n## Two\n### Three\n\n| H |\n|---|\n| c |");
  EXPECT_EQ(span_with(lines, "One").style, "bold underline");
  EXPECT_EQ(span_with(lines, "Two").style, "bold");
  EXPECT_EQ(span_with(lines, "Three").style, "bold dim");
  EXPECT_EQ(span_with(lines, "H").style, "bold");
  EXPECT_EQ(span_with(lines, "c").style, "default");
}

TEST(RenderMarkdown, CodeBlocksPaintTheirBackground) {
  StyledLines lines = render_markdown("text\n\n```\ncode\n```");
  // Three lines: the paragraph, the blank separator and the code line. Only the code line carries
  // the block fill.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].fill, "");
  EXPECT_EQ(lines[2].fill, kCodeBlockFill);
}

TEST(RenderMarkdown, LinksCarryTheirAddress) {
  struct Case {
    std::string markdown;
    std::string text;
    std::string link;
  };
  const Case cases[] = {
      {"[site](https://e.test/a?b=1&amp;c=2)", "site", "https://e.test/a?b=1&c=2"},
      {"see https://e.test/x now", "https://e.test/x", "https://e.test/x"},
      {"<https://e.test/y>", "https://e.test/y", "https://e.test/y"},
      {"visit www.e.test today", "www.e.test", "http://www.e.test"},
      {"mail a@b.test", "a@b.test", "mailto:a@b.test"},
      {"![logo](img/logo.png)", "logo", "img/logo.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markdown);
    Span span = span_with(render_markdown(c.markdown), c.text);
    EXPECT_EQ(span.text, c.text);
    EXPECT_EQ(span.link, c.link);
    EXPECT_EQ(span.style, kLinkStyle);
  }
}

TEST(DecodeEntity, NamedAndNumericReferences) {
  struct Case {
    std::string entity;
    std::string text;
  };
  // Zero, surrogates and code points out of range become U+FFFD; unknown names and malformed
  // numbers come back unchanged.
  const Case cases[] = {
      {"&amp;", "&"},
      {"&quot;", "\""},
      {"&nbsp;", "\u00a0"},
      {"&mdash;", "—"},
      {"&#65;", "A"},
      {"&#x1F600;", "😀"},
      {"&#X41;", "A"},
      {"&#0;", "\ufffd"},
      {"&#xD800;", "\ufffd"},
      {"&#99999999999;", "\ufffd"},
      {"&unknown;", "&unknown;"},
      {"&#xZZ;", "&#xZZ;"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_entity(c.entity), c.text) << c.entity;
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// What the screen shows of a row drawn in a wider screen: nothing may land at or past `width`.
int drawn_width(const StyledRow& row, int width) {
  // Four spare columns let anything drawn past width show up, instead of being cut off by the
  // screen edge.
  ftxui::Screen screen(width + 4, 1);
  ftxui::Render(screen, row_element(row));
  int end = 0;
  for (int x = 0; x < screen.dimx(); ++x) {
    const std::string& character = screen.PixelAt(x, 0).character;
    // end is one past the rightmost non-blank cell, so a last glyph at x=6 gives 7.
    if (!character.empty() && character != " ") end = x + 1;
  }
  return end;
}

TEST(RenderMarkdown, NoRowIsWiderThanTheWidth) {
  // Wide CJK glyphs, emoji sequences, flags, tabs, combining marks and deep nesting all test width
  // counting, where one cell per byte or per code point would miscount.
  const std::string cases[] = {
      "> 中文字符中文字符中文字符",
      "> > > 日本語のテキストが続きます",
      "- > 中中中中中中 ab 中",
      "> - 中 中 中 中\n>   - 🤘🤘🤘🤘",
      "🤘🤘🤘 👨‍👩‍👧 🇩🇪🇫🇷 ✌️✌️",
      "e\u0301e\u0301 a\u0308\u0308\u0308 \u0301lonely 中\u0301中\u0301",
      "> ```\n> 中文\tcode 🤘\n> ```",
      "> | 中 | 文字 |\n> |---|---|\n> | 🤘🤘 | a 中 |",
      "1. 中\n   2. 中\n      3. 中文字符",
      "> - [x] 中文\n> - [ ] 🤘",
      "# 中文标题 🤘\n\n> ---",
      repeated(">", 60) + " 中文 abc 中",
      repeated("> - ", 30) + "中",
      repeated("- ", 40) + "🤘 x",
  };
  for (const std::string& markdown : cases) {
    StyledLines lines = render_markdown(markdown);
    // Widths as small as 1 are narrower than one wide glyph and than most nested prefixes.
    for (int width : {1, 2, 3, 4, 5, 7, 10, 13, 20, 80}) {
      SCOPED_TRACE(markdown + " @" + std::to_string(width));
      for (const StyledLine& line : lines) {
        for (const StyledRow& row : wrap_line(line, width)) {
          std::string text;
          for (const Span& span : row.spans) text += span.text;
          // Both the width counted from the spans and the width the screen actually draws must
          // stay within width.
          EXPECT_LE(text_width(row.spans), width) << text;
          EXPECT_LE(drawn_width(row, width), width) << text;
        }
      }
    }
  }
}

TEST(RenderMarkdown, LinesInDeepNestingShareTheirPrefix) {
  const int depth = 200;
  std::string quote = repeated(">", depth);
  std::string markdown;
  // Fifty paragraphs, each followed by an empty quote line, render to 99 lines, with the
  // paragraphs at even indexes.
  for (int i = 0; i < 50; ++i) markdown += quote + " paragraph\n" + quote + "\n";
  StyledLines lines = render_markdown(markdown);
  ASSERT_EQ(lines.size(), 99u);
  const StyledText* shared = lines[0].hanging.get();
  ASSERT_NE(shared, nullptr);
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    // Every paragraph line points to the same StyledText for both prefix and hanging, so the 200
    // levels of bars are built once, not once per line.
    EXPECT_EQ(lines[i].prefix.get(), shared);
    EXPECT_EQ(lines[i].hanging.get(), shared);
  }
  // The bars of one depth are one run of text, not one span each.
  EXPECT_EQ(shared->size(), 1u);
  // Each level takes two cells, a bar and a space, so depth 200 gives 400.
  EXPECT_EQ(text_width(*shared), 2 * depth);
  // An empty quote line ends at its last bar, with no trailing space.
  EXPECT_THAT(laid_out(render_markdown("> > a\n> >\n> > b\n>\n> c"), 20),
              ElementsAre("▌ ▌ a", "▌ ▌", "▌ ▌ b", "▌", "▌ c"));
}

TEST(RenderMarkdown, NullCharacterBecomesReplacement) {
  // A null byte inside the text is shown as U+FFFD, and the text after it is kept.
  std::string markdown("a");
  markdown.push_back('\0');
  markdown += "b";
  EXPECT_THAT(laid_out(render_markdown(markdown), 20), ElementsAre("a\ufffdb"));
}

}  // namespace
}  // namespace drovik
