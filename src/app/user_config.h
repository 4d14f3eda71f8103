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

/// The home directory joined with APP_CONFIG_FILE, formed afresh at every call. Throws
/// SettingsError when the setting is empty, absolute or climbs out of the home directory
/// (so drovik never writes its defaults over a file elsewhere), and std::runtime_error when
/// no home directory can be found.
std::filesystem::path user_config_path();

/// The file's YAML value: null when there is no file or it holds only blanks or comments.
/// Throws UserConfigSyntaxError when it is not valid YAML, and std::runtime_error naming the
/// file when it cannot be read or is not UTF-8 text.
Json read_user_config();

/// Replaces the file with `config` as YAML. The new file is readable and writable by its
/// owner only from the moment it exists, and takes the old one's place in one step, so a
/// failed write leaves the previous file whole. A symbolic link at the path stays a link and
/// its target is written, also when the target does not exist yet. No directory is created.
/// Throws on failure.
void write_user_config(const Json& config);

/// Copies the file as it is to a new file beside it, named after it with ".invalid-" and the
/// UTC time (and "-2", "-3", ... when that name is taken; an existing file is never
/// overwritten), readable and writable by its owner only. For a file whose content cannot
/// be used, before the defaults replace it. Returns the copy's path; throws when no copy
/// could be made.
std::filesystem::path keep_user_config_copy();

}  // namespace drovik
