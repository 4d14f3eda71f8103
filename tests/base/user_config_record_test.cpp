/*
 * Checks how UserConfig turns a parsed user configuration into a record and back: from_json takes
 * any Json value, the accessors read the login entry, set_token and forget_token change it, and
 * to_json gives the whole value back. Unknown keys and their order must survive every change. A
 * login entry of the wrong kind is read as absent, and set_token refuses it with an exception and
 * leaves the value untouched. Results are compared through dump(), so key order is checked as well
 * as content.
 */
#include "base/user_config_record.h"

#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/yaml.h"

namespace drovik {
namespace {

// The file is rewritten at every start: what drovik does not use must come back as it was,
// in its place, also after a sign-in or a logout has changed the login entry.
TEST(UserConfigRecord, UnknownKeysKeepTheirValuesAndOrder) {
  // The keys are not in alphabetical order, so an equal dump shows that from_json and to_json
  // neither drop nor reorder anything, nested values included.
  const Json file = Json::parse(
      R"({"zeta":{"b":1,"a":[true,null]},"login":{"extra":"x","token":"old","auto":"no","later":2},"alpha":3.5})");
  EXPECT_EQ(UserConfig::from_json(file).to_json().dump(), file.dump());

  UserConfig signed_in = UserConfig::from_json(file);
  // The token is replaced in place: "token" stays between "extra" and "auto" in the expected dump
  // below.
  signed_in.set_token("new");
  EXPECT_EQ(
      signed_in.to_json().dump(),
      R"({"zeta":{"b":1,"a":[true,null]},"login":{"extra":"x","token":"new","auto":"no","later":2},"alpha":3.5})");

  UserConfig logged_out = UserConfig::from_json(file);
  // Returns true because a token was present; only the "token" key goes, and the rest of login
  // keeps its order.
  EXPECT_TRUE(logged_out.forget_token());
  EXPECT_EQ(logged_out.to_json().dump(),
            R"({"zeta":{"b":1,"a":[true,null]},"login":{"extra":"x","auto":"no","later":2},"alpha":3.5})");

  // The file is YAML: the order survives the way to the file and back.
  EXPECT_EQ(parse_yaml(to_yaml(signed_in.to_json())).dump(), signed_in.to_json().dump());
}

// The table shows that auto_sign_in is false when login is missing or not an object. It is true
// when login is an object without "auto". Otherwise it follows the value's truth: false, 0, "",
// null and [] are false, and a non-empty text such as "no" is true.
TEST(UserConfigRecord, WhatTheLoginEntrySays) {
  struct Case {
    const char* file;
    bool auto_sign_in;
    bool holds_token;
    // A number token is rendered as text, so 42 reads as "42"; a null token reads as no token even
    // though holds_token is true.
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"null", false, false, std::nullopt},
      {"[1]", false, false, std::nullopt},
      {R"({"other":1})", false, false, std::nullopt},
      {R"({"login":"odd"})", false, false, std::nullopt},
      {R"({"login":{}})", true, false, std::nullopt},
      {R"({"login":{"token":"t"}})", true, true, "t"},
      {R"({"login":{"token":null,"auto":true}})", true, true, std::nullopt},
      {R"({"login":{"token":42,"auto":1}})", true, true, "42"},
      {R"({"login":{"token":"t","auto":false}})", false, true, "t"},
      {R"({"login":{"token":"t","auto":0}})", false, true, "t"},
      {R"({"login":{"token":"t","auto":""}})", false, true, "t"},
      {R"({"login":{"token":"t","auto":null}})", false, true, "t"},
      {R"({"login":{"token":"t","auto":"no"}})", true, true, "t"},  // a non-empty text is true
      {R"({"login":{"token":"t","auto":[]}})", false, true, "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const UserConfig config = UserConfig::from_json(Json::parse(c.file));
    EXPECT_EQ(config.auto_sign_in(), c.auto_sign_in);
    EXPECT_EQ(config.holds_token(), c.holds_token);
    EXPECT_EQ(config.token(), c.token);
  }
}

// set_token builds whatever is missing. A file that is not an object becomes one with a new login
// entry whose auto is true. An object gets login appended after its own keys. An existing login
// keeps its own auto. Passing nullopt stores a null token.
TEST(UserConfigRecord, SetTokenMakesTheLoginEntryItNeeds) {
  struct Case {
    const char* before;
    std::optional<std::string> token;
    const char* after;
  };
  const Case cases[] = {
      {"null", "t", R"({"login":{"token":"t","auto":true}})"},
      {R"(["a list"])", "t", R"({"login":{"token":"t","auto":true}})"},
      {R"({"other":1})", "t", R"({"other":1,"login":{"token":"t","auto":true}})"},
      {R"({"login":{"auto":false}})", std::nullopt, R"({"login":{"auto":false,"token":null}})"},
      {R"({"login":{"token":"old","auto":false}})", "new", R"({"login":{"token":"new","auto":false}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    UserConfig config = UserConfig::from_json(Json::parse(c.before));
    config.set_token(c.token);
    EXPECT_EQ(config.to_json().dump(), c.after);
  }
  // When login exists but is not an object, set_token throws std::runtime_error and the record
  // stays exactly as read.
  for (const char* odd : {R"({"login":"odd"})", R"({"login":null})", R"({"login":[1]})"}) {
    UserConfig config = UserConfig::from_json(Json::parse(odd));
    EXPECT_THROW(config.set_token("t"), std::runtime_error) << odd;
    EXPECT_EQ(config.to_json().dump(), Json::parse(odd).dump()) << "unchanged";
  }
}

// forget_token reports whether it removed a "token" key; files without one stay unchanged and give
// false, while a null token still counts as one to remove.
TEST(UserConfigRecord, ForgetTokenRemovesOnlyAToken) {
  for (const char* file : {"null", R"({"other":1})", R"({"login":"odd"})", R"({"login":{"auto":true}})"}) {
    UserConfig config = UserConfig::from_json(Json::parse(file));
    EXPECT_FALSE(config.forget_token()) << file;
    EXPECT_EQ(config.to_json().dump(), Json::parse(file).dump()) << file;
  }
  UserConfig null_token = UserConfig::from_json(Json::parse(R"({"login":{"token":null,"auto":true}})"));
  EXPECT_TRUE(null_token.forget_token());
  EXPECT_EQ(null_token.to_json().dump(), R"({"login":{"auto":true}})");
}

}  // namespace
}  // namespace drovik
