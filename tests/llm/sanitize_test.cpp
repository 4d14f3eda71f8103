/*
 * Tests the three text cleaners for Claude, Gemini and OpenAI, each with table cases or targeted
 * inputs. The Claude cleaner removes role tags and angle-bracket spans that close on the same
 * line, and it must stay fast on huge inputs. The Gemini cleaner removes only NUL bytes. The
 * OpenAI cleaner removes the special-token strings of the encoding chosen by the model name, and
 * an unknown name falls back to gpt-4o.
 */
#include "llm/sanitize.h"

#include <gtest/gtest.h>

namespace drovik {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(SanitiseForClaude, RemovesRoleTagsAndOneLineAngleSpans) {
  // The expected values show a span running from a '<' to the first '>' on its line. For example,
  // "<<a>b>" loses "<<a>" and "vector<vector<int>>" keeps one '>'. A '<' with no later '>' stays,
  // as in "a > b < c".
  const std::vector<Case> cases{
      {"Tell <Human>me</HUMAN> more", "Tell me more"},
      {"<assistant>a</Assistant><SYSTEM>b</system>", "ab"},
      {"if a < b and c > d:", "if a  d:"},
      {"List<String> names", "List names"},
      {"line one\n<br>line two", "line oneline two"},
      {"a\n\n<b>c", "a\nc"},
      {"a < b\nc > d", "a < b\nc > d"},
      {"<<a>b>", "b>"},
      {"x <\n<y>/z> w", "x  w"},
      {"keep\r<tag\r> it", "keep\r it"},
      {"<>empty", "empty"},
      {"</>", ""},
      {"no brackets at all", "no brackets at all"},
      {"", ""},
      {"trailing <", "trailing <"},
      {"trailing \n", "trailing \n"},
      {"a > b < c", "a > b < c"},
      {"vector<vector<int>> v;", "vector> v;"},
      {"one\n<a>\n<b>\ntwo", "one\ntwo"},
      {"<human", "<human"},
      {"x</humanoid>y", "xy"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitise_text_for_claude(c.input), c.expected) << "input: " << c.input;
}

// With a million '<' and no '>', nothing matches, so the text must come back unchanged and without
// a long stall.
TEST(SanitiseForClaude, LongLinesWithoutClosingBracketStayWhole) {
  // The kind of text a backtracking regular expression chokes on.
  std::string many_opens(1'000'000, '<');
  EXPECT_EQ(sanitise_text_for_claude(many_opens), many_opens);
  std::string many_lines;
  for (int i = 0; i < 100'000; ++i) many_lines += "if (a < b)\n";
  EXPECT_EQ(sanitise_text_for_claude(many_lines), many_lines);
}

TEST(SanitiseForGemini, RemovesNulAndNothingElse) {
  // Tabs, other control bytes, CR LF, tags and "<|endoftext|>" all pass through untouched.
  const std::vector<Case> cases{
      {std::string("a\0b", 3), "ab"},
      {std::string("\0\0", 2), ""},
      {"tabs\tand\x01"
       "controls\r\n<tags> <|endoftext|>",
       "tabs\tand\x01"
       "controls\r\n<tags> <|endoftext|>"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitise_text_for_gemini(c.input), c.expected);
}

TEST(SanitiseForOpenAi, RemovesTheSpecialTokensOfTheModelsEncoding) {
  const std::string plain = "def f(x):\n    return x < 3  # <|not special|>\n";
  EXPECT_EQ(sanitise_text_for_openai(plain), plain);
  // Inserts the token at the start, in the middle and at the end, and each time expects the plain
  // text back.
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, plain.size()}) {
    std::string marked = plain;
    marked.insert(at, "<|endoftext|>");
    EXPECT_EQ(sanitise_text_for_openai(marked), plain) << at;
  }
  EXPECT_EQ(sanitise_text_for_openai("a<|endoftext|><|endofprompt|>b<|endoftext|>", "gpt-4o-mini"), "ab");
  // o200k (gpt-4o) has no fill-in-the-middle tokens; cl100k (gpt-4) has.
  EXPECT_EQ(sanitise_text_for_openai("x<|fim_prefix|>y", "gpt-4o"), "x<|fim_prefix|>y");
  EXPECT_EQ(sanitise_text_for_openai("x<|fim_prefix|>y", "gpt-4"), "xy");
}

// Texts holding fim_prefix must match gpt-4o's result, which keeps that token, so the fallback is
// not to cl100k.
TEST(SanitiseForOpenAi, UnknownModelCleansAsGpt4o) {
  for (const std::string text : {"x<|fim_prefix|>y<|endoftext|>z", "plain", ""})
    EXPECT_EQ(sanitise_text_for_openai(text, "no-such-model"), sanitise_text_for_openai(text, "gpt-4o"));
}

}  // namespace
}  // namespace drovik
