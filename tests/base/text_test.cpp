#include "base/text.h"

#include <gtest/gtest.h>

namespace drovik {
namespace {

TEST(Text, StripRemovesOnlyTheChosenBlanksAtBothEnds) {
  struct Case {
    std::string_view input;
    std::string_view ascii;   // with the C locale's white space
    std::string_view python;  // with Python's ASCII white space
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  a b  ", "a b", "a b"},
      {"\ta\n\nb\r\n", "a\n\nb", "a\n\nb"},
      {"\x1c"
       "a\x1f",
       "\x1c"
       "a\x1f",
       "a"},
      {" \x1d x \x1e ", "\x1d x \x1e", "x"},
      {"\xC2\xA0"
       "a\xC2\xA0",
       "\xC2\xA0"
       "a\xC2\xA0",
       "\xC2\xA0"
       "a\xC2\xA0"},  // no-break space stays
      {"\xEF\xBB\xBF"
       "a ",
       "\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},  // so does a byte order mark
      {std::string_view("\0a\0", 3), std::string_view("\0a\0", 3), std::string_view("\0a\0", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(strip(c.input), c.ascii);
    EXPECT_EQ(strip(c.input, kAsciiPythonWhiteSpace), c.python);
  }
}

TEST(Text, LowerChangesOnlyAsciiCapitals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"MarkDown", "markdown"},
      {"/GOAL", "/goal"},
      {"@[\\]^_`{", "@[\\]^_`{"},                  // the neighbours of A-Z and a-z
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // É and é stay as they are
      {"\xC3\x89T", "\xC3\x89t"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(input)));
    EXPECT_EQ(lower(input), expected);
  }
}

TEST(Text, SplitKeepsEmptyPiecesAndJoinsBack) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"", {""}},           {"a", {"a"}}, {"\n", {"", ""}}, {"a\nb", {"a", "b"}}, {"a\n\nb\n", {"a", "", "b", ""}},
      {"\r\n", {"\r", ""}},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(input)));
    const std::vector<std::string> pieces = split(input, '\n');
    EXPECT_EQ(pieces, expected);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) joined += (i ? "\n" : "") + pieces[i];
    EXPECT_EQ(joined, input);
  }
}

TEST(Text, TrimUnicodeRemovesEveryUnicodeBlankAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\v\f\r\x1c\x1d\x1e\x1f", ""},
      {"\u00a0\u3000", ""},  // no-break and ideographic space alone
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f go \u3000\u00a0", "go"},
      {"a\u00a0\u3000b", "a\u00a0\u3000b"},  // inside, they stay
      {"\ufeffgo\ufeff", "\ufeffgo\ufeff"},  // a byte order mark is no white space
      {"\u200bgo", "\u200bgo"},              // nor is a zero-width space
      {"\xa0go\xa0", "\xa0go\xa0"},          // U+00A0's second byte alone is no character
      {"go \xc2", "go \xc2"},                // a sequence cut short stays
      {"\xe3\x80 go", "\xe3\x80 go"},
      {"\xc2\xa0\x80go", "\x80go"},  // a stray continuation byte after a blank
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(input)));
    EXPECT_EQ(trim_unicode(input), expected);
  }
}

TEST(Text, WhiteSpaceAtGivesTheCharactersLength) {
  const std::string_view text = "a \u00a0\u3000\u2028\xc2";
  const std::size_t lengths[] = {0, 1, 2, 0, 3, 0, 0, 3, 0, 0, 0, 0};  // the last one past the end
  for (std::size_t pos = 0; pos < std::size(lengths); ++pos) {
    SCOPED_TRACE(pos);
    EXPECT_EQ(white_space_at(text, pos), lengths[pos]);
  }
}

TEST(Text, EscapeControlsLeavesNothingATerminalWouldObey) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"GET /index.html 404", "GET /index.html 404"},
      {"\x1b]0;pwned\x07\x1b[2J", "\\x1b]0;pwned\\x07\\x1b[2J"},  // a title change, then a clear
      {"a\nforged line\r\tb", "a\\nforged line\\r\\tb"},
      {std::string_view("\0\x1f\x7f", 3), "\\x00\\x1f\\x7f"},
      {"C:\\dir\\x1b", "C:\\\\dir\\\\x1b"},  // a backslash sent is never read as an escape
      {"\xc2\x9b"
       "2J \xc2\x85",
       "\\u009b2J \\u0085"},  // C1 in UTF-8: CSI, NEL
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa8 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa8 \xf0\x9f\x98\x80"},
      {"\x9b"
       "2J",
       "\\x9b2J"},                 // a raw C1 byte is not UTF-8
      {"\xff\xc2", "\\xff\\xc2"},  // nor are these
      {"\xe2\x82"
       "A",
       "\\xe2\\x82A"},
      // The bidirectional controls, which reorder what follows them: "evil<RLO>txt.exe" shows
      // as "evilexe.txt".
      {"evil\xe2\x80\xaetxt.exe", "evil\\u202etxt.exe"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      // Their neighbours U+2029, U+202F, U+2065 and U+206A are no such controls.
      {"\xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa", "\xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa"},
      {"\xe2\x80", "\\xe2\\x80"},  // a cut-off control is a broken sequence
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(input)));
    EXPECT_EQ(escape_controls(input), expected);
  }
}

// Whatever a value holds, its encoding is one plain piece of a URL: nothing of it can end
// the piece, start a query or add a parameter.
TEST(Text, UrlEncodeLeavesOnlyUnreservedCharactersPlain) {
  const struct {
    std::string_view text, also_plain, expected;
  } cases[] = {
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a b/c?d#e&f=g%h+i", "", "a%20b%2Fc%3Fd%23e%26f%3Dg%25h%2Bi"},
      {"/home/me/x?immutable=0", "/", "/home/me/x%3Fimmutable%3D0"},
      {"\xc3\xa9\xff", "", "%C3%A9%FF"},  // byte by byte, whatever the locale calls a letter
      {std::string_view("\0\n", 2), "", "%00%0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(url_encode(c.text, c.also_plain), c.expected);
  }
}

}  // namespace
}  // namespace drovik
