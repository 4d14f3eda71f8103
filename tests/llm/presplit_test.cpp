#include "llm/presplit.h"

#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"

namespace drovik {
namespace {

std::string published_pattern(const std::string& encoding) {
  std::ifstream in(settings().ENCODINGS_DIR + "/" + encoding + ".json");
  return nlohmann::json::parse(in).at("pat_str").get<std::string>();
}

class PublishedPatterns : public ::testing::TestWithParam<const char*> {};

// The hand-written ASCII matcher must split exactly as PCRE2 does, also where it hands over to
// PCRE2 next to non-ASCII characters. Random texts over an alphabet dense in the characters
// the pattern's alternatives turn on.
TEST_P(PublishedPatterns, AsciiMatcherSplitsAsPcre2Does) {
  PieceSplitter splitter(published_pattern(GetParam()));
  ASSERT_TRUE(splitter.has_ascii_matcher());
  const std::vector<std::string> alphabet = {
      "a",
      "z",
      "e",
      "s",
      "t",
      "r",
      "v",
      "l",
      "m",
      "d",
      "A",
      "S",
      "L",
      "E",
      "Z",
      "0",
      "7",
      " ",
      " ",
      "\t",
      "\n",
      "\r",
      "\v",
      "\f",
      "'",
      "'",
      "/",
      ".",
      "-",
      "(",
      "!",
      "\x01",
      "\x7f",
      "\xC3\xA9",          // é, a lower-case letter
      "\xC5\xBF",          // ſ, which (?i)'s matches
      "\xC2\xA0",          // no-break space
      "\xE3\x80\x80",      // ideographic space
      "\xE2\x85\xAB",      // Ⅻ, a letter-number
      "\xD9\xA3",          // Arabic-Indic three
      "\xE4\xB8\xAD",      // 中
      "\xCC\x81",          // combining acute accent
      "\xC7\x85",          // ǅ, title case
      "\xCA\xB0",          // ʰ, modifier letter
      "\xE2\x80\x99",      // right single quotation mark
      "\xF0\x9F\x98\x80",  // emoji
  };
  std::mt19937 random(12345);
  std::uniform_int_distribution<std::size_t> length(1, 24);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Mostly ASCII, sometimes not: the hand-over paths need both.
    std::size_t limit = round % 3 == 0 ? alphabet.size() : 33;
    std::uniform_int_distribution<std::size_t> pick(0, limit - 1);
    for (std::size_t i = length(random); i > 0; --i) text += alphabet[pick(random)];
    ASSERT_EQ(splitter.split(text, true), splitter.split(text, false)) << testing::PrintToString(text);
  }
}

TEST_P(PublishedPatterns, PiecesCoverTheText) {
  PieceSplitter splitter(published_pattern(GetParam()));
  std::string text = "Hello, world!  It's 2024...\r\n\tfoo_bar(x) != y; \xE4\xB8\xAD\xE6\x96\x87 \xC3\xA9t\xC3\xA9  ";
  std::string joined;
  for (std::string_view piece : splitter.split(text)) {
    EXPECT_FALSE(piece.empty());
    joined += piece;
  }
  EXPECT_EQ(joined, text);
}

INSTANTIATE_TEST_SUITE_P(Bpe, PublishedPatterns, ::testing::Values("o200k_base", "cl100k_base"));

TEST(BpePieceSplitter, KnownSplits) {
  PieceSplitter o200k(published_pattern("o200k_base"));
  PieceSplitter cl100k(published_pattern("cl100k_base"));
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(o200k.split("don't  stop"), (Pieces{"don't", " ", " stop"}));
  EXPECT_EQ(cl100k.split("don't  stop"), (Pieces{"don", "'t", " ", " stop"}));
  EXPECT_EQ(o200k.split("HTTPServer12345"), (Pieces{"HTTPServer", "123", "45"}));
  EXPECT_EQ(o200k.split("a\n\n  b"), (Pieces{"a", "\n\n", " ", " b"}));
  EXPECT_EQ(o200k.split("x  "), (Pieces{"x", "  "}));
  EXPECT_EQ(o200k.split("path/to//\n/x"), (Pieces{"path", "/to", "//\n/", "x"}));
}

// PCRE2 10.42 classifies by Unicode 14, the reference by Unicode 16: a digit added in Unicode 16
// (U+116D0) still joins the digits around it, and U+180E is no blank.
TEST(BpePieceSplitter, CharactersNewerThanPcre2sTablesSplitAsTheReferenceDoes) {
  PieceSplitter o200k(published_pattern("o200k_base"));
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(o200k.split("1\xF0\x91\x9B\x90"
                        "2 x"),
            (Pieces{"1\xF0\x91\x9B\x90"
                    "2",
                    " x"}));
  EXPECT_EQ(o200k.split("a \xE1\xA0\x8E"), (Pieces{"a", " \xE1\xA0\x8E"}));
}

TEST(BpePieceSplitter, OtherPatternsUsePcre2Alone) {
  PieceSplitter words(R"(\S+|\s+)");
  EXPECT_FALSE(words.has_ascii_matcher());
  EXPECT_EQ(words.split("ab  c"), (std::vector<std::string_view>{"ab", "  ", "c"}));
  EXPECT_THROW(PieceSplitter("(unclosed"), std::invalid_argument);
}

}  // namespace
}  // namespace drovik
