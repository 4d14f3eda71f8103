/*
 * Tests the sign-in page helpers: default_json_text for ordinary output, script_json_text for JSON
 * placed inside a script element, and build_sign_in_page, which fills the page template's
 * placeholders from SignInPageValues. Expected strings are exact, so any change to spacing or
 * escaping fails these tests.
 */
#include "signin/sign_in_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace drovik {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(DefaultJsonText, WritesTheUsualLayout) {
  struct Case {
    Json value;
    std::string text;
  };
  const Case cases[] = {
      {Json{{"status", "success"}}, R"({"status": "success"})"},
      {Json{{"b", 1}, {"a", nullptr}, {"c", Json::array({true, 2.5})}}, R"({"b": 1, "a": null, "c": [true, 2.5]})"},
      {Json("caf\u00e9 \U0001F600"), R"("caf\u00e9 \ud83d\ude00")"},
      {Json("line\nbreak \"quoted\" back\\slash"), R"("line\nbreak \"quoted\" back\\slash")"},
  };
  for (const Case& c : cases) EXPECT_EQ(default_json_text(c.value), c.text);
}

TEST(ScriptJsonText, NothingInAValueCanEndTheScript) {
  struct Case {
    std::string value, text;
  };
  const Case cases[] = {
      {"</script><script>alert(1)</script>", R"("\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"},
      {"<!-- a & b -->", R"("\u003c!-- a \u0026 b --\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"{cloud_profile_placeholder}", R"("{cloud_profile_placeholder}")"},
  };
  for (const Case& c : cases) EXPECT_EQ(script_json_text(Json(c.value)), c.text);
}

TEST(BuildSignInPage, FillsEveryPlaceholderOnce) {
  SignInPageValues values;
  // A placeholder-like value checks that inserted text is not substituted again.
  values.cloud_profile = Json{{"apiKey", "k"}, {"authDomain", "{signin_nonce_placeholder}"}};
  values.nonce = "00ff";
  // Quotes and angle brackets here must come out as HTML entities in the src attribute.
  values.scripts_base_url = "https://cdn.example\"><script>";
  std::string page = build_sign_in_page(values);
  EXPECT_THAT(page,
              HasSubstr(R"(const firebaseConfig = {"apiKey": "k", "authDomain": "{signin_nonce_placeholder}"};)"));
  EXPECT_THAT(page, HasSubstr(R"(const signInNonce = "00ff";)"));
  EXPECT_THAT(page, HasSubstr("const authEmulatorUrl = null;"));
  EXPECT_THAT(
      page,
      HasSubstr(
          R"(<script src="https://cdn.example&quot;&gt;&lt;script&gt;/firebasejs/ui/6.0.1/firebase-ui-auth.js">)"));
  EXPECT_THAT(page, Not(HasSubstr("{cloud_profile_placeholder}")));
  EXPECT_THAT(page, Not(HasSubstr("{scripts_base_placeholder}")));
  EXPECT_THAT(page, Not(HasSubstr("{auth_emulator_placeholder}")));

  // Setting the emulator URL replaces the null default with a quoted string.
  values.auth_emulator_url = "http://127.0.0.1:9099";
  EXPECT_THAT(build_sign_in_page(values), HasSubstr(R"(const authEmulatorUrl = "http://127.0.0.1:9099";)"));
}

}  // namespace
}  // namespace drovik
