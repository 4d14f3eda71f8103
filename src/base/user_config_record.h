#pragma once

// The user configuration as the running application keeps it: the file's value as read
// (defaults merged in), of which drovik itself uses only `login.auto` and `login.token`.
//
//   UserConfig config = UserConfig::from_json(read_user_config());
//   if (config.auto_sign_in() && config.holds_token()) refresh(config.token());
//   write_user_config(config.to_json());
//
// The file is rewritten at every start, so everything drovik does not use stays in the
// document exactly as read: unknown keys and their order, the place of `login.auto` and
// `login.token` inside `login`, and values of shapes drovik would not write itself (a
// `login` that is no mapping, `auto: "no"`, `token: null`). Plain data: no locking of its
// own; the application changes it on its UI thread only.

#include <optional>
#include <string>

#include "base/json.h"

namespace drovik {

class UserConfig {
 public:
  /// An empty mapping.
  UserConfig() = default;
  /// Takes the file's value as it is, whatever its shape (null for no file).
  static UserConfig from_json(Json document) {
    UserConfig config;
    config.document_ = std::move(document);
    return config;
  }
  /// The value to write to the file: the document as read, with the changes made since.
  const Json& to_json() const { return document_; }

  /// Whether a start may sign in by itself: `login` is a mapping and its `auto` is missing
  /// or true as YAML judges it (false, null, zero and empty values are false).
  bool auto_sign_in() const;
  /// Whether `login` is a mapping holding a `token`, null included.
  bool holds_token() const;
  /// The saved refresh token as text (a non-text value as its JSON); nothing when none is
  /// saved or it is null.
  std::optional<std::string> token() const;

  /// Saves a sign-in: `login.token` becomes `refresh_token` (null for nothing), in its old
  /// place when there was one; `login` is created when missing, and `auto: true` added when
  /// `login` has no `auto`. A document that is no mapping becomes an empty one first.
  /// Throws std::runtime_error, changing nothing, when `login` is there but no mapping.
  void set_token(std::optional<std::string> refresh_token);
  /// Removes `login.token`; true when there was one to remove.
  bool forget_token();

  bool operator==(const UserConfig&) const = default;

 private:
  const Json* login() const;

  Json document_ = Json::object();
};

}  // namespace drovik
