#pragma once

#include <filesystem>
#include <stdexcept>

#include "base/json.h"

namespace drovik {

// The user configuration file: YAML in the home directory at the APP_CONFIG_FILE setting,
// keys `login.token` (the refresh token of the last sign-in) and `login.auto`.

/// A user configuration file that is not valid YAML.
struct UserConfigSyntaxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// The home directory joined with APP_CONFIG_FILE, formed afresh at every call. Throws when
/// no home directory can be found.
std::filesystem::path user_config_path();

/// The file's YAML value: null when there is no file or it holds only blanks or comments.
/// Throws UserConfigSyntaxError when it is not valid YAML, and std::runtime_error naming the
/// file when it cannot be read or is not UTF-8 text.
Json read_user_config();

/// Replaces the file with `config` as YAML. The new file is readable and writable by its
/// owner only from the moment it exists, and takes the old one's place in one step, so a
/// failed write leaves the previous file whole. No directory is created. Throws on failure.
void write_user_config(const Json& config);

}  // namespace drovik
