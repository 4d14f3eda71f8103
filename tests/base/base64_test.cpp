/*
 * Checks decode_base64 against a table of inputs, each paired with the form it is decoded in and
 * the bytes expected, or nullopt where decoding must fail. The rows set the two forms side by
 * side: the lenient form takes the URL alphabet, a mix of both alphabets and excess padding, all
 * of which the standard form refuses.
 */
#include "base/base64.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace drovik {
namespace {

TEST(Base64, DecodesEachFormAndRejectsWhatItDoesNotTake) {
  struct Case {
    std::string text;
    Base64Form form;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"", Base64Form::kStandard, ""},
      {"aGk=", Base64Form::kStandard, "hi"},
      {"aGk", Base64Form::kStandard, "hi"},  // padding may be left out
      {"aGk==", Base64Form::kStandard, "hi"},
      {"aGk===", Base64Form::kStandard, std::nullopt},
      {"aGk===", Base64Form::kLenient, "hi"},
      {"+/8=", Base64Form::kStandard, std::string("\xfb\xff", 2)},
      {"-_8", Base64Form::kStandard, std::nullopt},  // the URL alphabet is the JWTs'
      {"-_8", Base64Form::kLenient, std::string("\xfb\xff", 2)},
      {"+_8", Base64Form::kLenient, std::string("\xfb\xff", 2)},
      {"aGVsbG8", Base64Form::kLenient, "hello"},
      {"a", Base64Form::kLenient, std::nullopt},  // one character left over is no byte
      {"aG k", Base64Form::kStandard, std::nullopt},
      {"aGk*", Base64Form::kLenient, std::nullopt},
  };
  for (const Case& c : cases) {
    // The trace names both the input and the form, so a failing row can be told apart from the
    // others that share the loop's single assertion.
    SCOPED_TRACE(c.text + (c.form == Base64Form::kLenient ? " (lenient)" : " (standard)"));
    EXPECT_EQ(decode_base64(c.text, c.form), c.expected);
  }
}

}  // namespace
}  // namespace drovik
