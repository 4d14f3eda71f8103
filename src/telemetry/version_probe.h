#pragma once

namespace drovik {

/// Compares the installed version with the latest one the package index reports and, when
/// that is newer, prints the upgrade notice through the running application. Blocks for at
/// most a few seconds (run it as a background task); logs and swallows every failure.
void version_probe();

}  // namespace drovik
