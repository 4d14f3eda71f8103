/*
 * Checks two JSON helpers. truthy judges a value the way Python judges emptiness and zero, and it
 * takes either a value or a pointer to one. plain_text returns a string's own text unchanged and
 * writes any other value as one compact line of JSON.
 */
#include "base/json_values.h"

#include <gtest/gtest.h>

namespace drovik {
namespace {

TEST(Truthy, JudgesValuesAsPythonDoes) {
  struct Case {
    Json value;
    bool expected;
  };
  // Each kind of value appears once empty or zero and once not. Negative zero is false, and an
  // object whose only member is null is true because the object is not empty.
  const Case cases[] = {
      {nullptr, false},
      {false, false},
      {true, true},
      {0, false},
      {0u, false},
      {0.0, false},
      {-0.0, false},
      {7, true},
      {0.5, true},
      {"", false},
      {"no", true},
      {Json::array(), false},
      {Json::array({0}), true},
      {Json::object(), false},
      {{{"a", nullptr}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(truthy(c.value), c.expected);
    EXPECT_EQ(truthy(&c.value), c.expected);
  }
  // A null pointer is judged false.
  EXPECT_FALSE(truthy(static_cast<const Json*>(nullptr)));
}

TEST(PlainText, TextStaysAsItIsAndOtherValuesAreOneLineOfJson) {
  EXPECT_EQ(plain_text(Json("café \"x\"")), "café \"x\"");
  // The escape mode leaves a plain string's text as it is; only values written out as JSON are
  // escaped.
  EXPECT_EQ(plain_text(Json("café"), NonAscii::kEscape), "café");
  const Json record = {{"name", "café"}, {"n", 1}};
  EXPECT_EQ(plain_text(record), R"({"name":"café","n":1})");
  // The step prompts' JSON is ASCII only.
  EXPECT_EQ(plain_text(record, NonAscii::kEscape), R"({"name":"caf\u00e9","n":1})");
  // A byte that is not valid UTF-8 inside a string does not stop the dump; it comes out as the
  // three bytes expected here.
  EXPECT_EQ(plain_text(Json::array({std::string("a\xff")})), "[\"a\xEF\xBF\xBD\"]");
}

}  // namespace
}  // namespace drovik
