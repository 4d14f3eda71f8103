/*
 * Tests the UTF-8 helpers against one table: for each input, the byte length of its longest valid
 * prefix, whether the whole is valid, and the text once invalid bytes are replaced by U+FFFD or
 * dropped, per maximal subpart as Python's decoder does. A second table checks that CR LF and lone
 * CR both become LF.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace drovik {
namespace {

// One row per input; is_valid_utf8 is expected to hold exactly when valid_prefix equals the
// input's size.
struct Utf8Case {
  std::string input;
  std::size_t valid_prefix;
  std::string replaced;  // Python's decode(errors="replace")
  std::string dropped;   // Python's decode(errors="ignore")
};

// U+FFFD, the replacement character, in UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

// The per-subpart counting shows in two rows: "\xE2\x82\xE2\x82\xAC" gives one replacement for the
// cut-off first pair, while "\xE0\x80\x80" gives three, because \x80 cannot follow \xE0 and each
// byte stands alone.
TEST(TokenizerUtf8, IllFormedInputIsHandledPerMaximalSubpart) {
  const Utf8Case cases[] = {
      {"", 0, "", ""},
      {"abc", 3, "abc", "abc"},
      {"caf\xC3\xA9", 5, "caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", 0, kFffd, ""},
      {"a\xFF"
       "b",
       1, "a" + kFffd + "b", "ab"},
      {"\xF0\x9F\x98", 0, kFffd, ""},  // truncated 4-byte sequence
      {"\xF0\x9F\x98"
       "A",
       0, kFffd + "A", "A"},
      {"\xE0\x80\x80", 0, kFffd + kFffd + kFffd, ""},              // overlong
      {"\xED\xA0\x80", 0, kFffd + kFffd + kFffd, ""},              // surrogate
      {"\xF4\x90\x80\x80", 0, kFffd + kFffd + kFffd + kFffd, ""},  // above U+10FFFF
      {"\xC0\xAF", 0, kFffd + kFffd, ""},
      {"\xE2\x82\xE2\x82\xAC", 0, kFffd + "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80\x80", 4, "\xF0\x9F\x98\x80" + kFffd, "\xF0\x9F\x98\x80"},
      {"12345678\x80", 8, "12345678" + kFffd, "12345678"},              // after the eight-byte ASCII step
      {"\xF4\x8F\xBF\xBF", 4, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF itself
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(valid_utf8_prefix(c.input), c.valid_prefix);
    EXPECT_EQ(is_valid_utf8(c.input), c.valid_prefix == c.input.size());
    EXPECT_EQ(replace_invalid_utf8(c.input), c.replaced);
    EXPECT_EQ(drop_invalid_utf8(c.input), c.dropped);
  }
}

TEST(TokenizerUtf8, NewlinesBecomeLineFeeds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a\r\nb", "a\nb"},
      {"a\rb", "a\nb"},
      {"a\n\rb", "a\n\nb"},
      {"\r\r\n\n", "\n\n\n"},
      {"end\r", "end\n"},
      {"no line ends", "no line ends"},
  };
  // "\n\r" is two line ends, an LF and then a lone CR, so it gives two LFs.
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalise_newlines(input), expected) << input;
}

}  // namespace
}  // namespace drovik
