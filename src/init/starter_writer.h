#pragma once

// The project configuration writer: makes sure ".drovik/config.yaml" exists, and owns the
// file's layout. An existing file is never rewritten, so the user's edits stay.

#include <string>
#include <string_view>

#include "init/starter_profile.h"

namespace drovik {

class App;

/// Creates ".drovik" in the working directory when it is missing and, when nothing exists at
/// ".drovik/config.yaml" (a dangling link or a directory counts as something), writes the
/// defaults there and prints three green lines. The file appears whole or not at all: it is
/// written beside its place and moved there. Uses only `app.print`; any thread.
/// Throws std::filesystem::filesystem_error or std::system_error when the directory or the
/// file cannot be made (".drovik" a plain file, no rights, a full disk); nothing is printed
/// then and no partial file stays.
void starter_writer(App& app);

/// The configuration file's text: "extensions:" and "ignore:" at the left margin, each
/// followed by its entries as "- value" lines, also at the left margin, every line ending in
/// "\n", no document markers.
std::string project_config_yaml(const ProjectConfigLists& lists);

/// One value as a YAML scalar that reads back as the same text: plain where YAML allows it,
/// else in single quotes (always for a value that begins with "*"), or in double quotes with
/// escapes when it holds control characters.
std::string yaml_scalar(std::string_view value);

}  // namespace drovik
