#pragma once

#include <string_view>

namespace drovik {

/// Compares the installed version with the latest one the package index reports and, when
/// that is newer, prints the upgrade notice through the running application. Blocks for at
/// most a few seconds (run it as a background task); logs and swallows every failure.
void version_probe();

/// version_probe against a given installed version; an empty text stands for a package
/// that is not installed.
void check_for_update(std::string_view installed_version);

/// The command line shown in the notice: reinstalls drovik at the newest published version.
std::string_view upgrade_command();

}  // namespace drovik
