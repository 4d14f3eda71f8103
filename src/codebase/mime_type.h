#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace drovik {

/// The answer whenever the operating system's detector gives none.
inline constexpr std::string_view kFallbackMimeType = "application/octet-stream";

/// The MIME type that the program `file` reports for one file (`file --mime-type -b`), run
/// directly without a shell with the path as one argument of its own. A link is typed by
/// what it leads to ("-L"); one that leads nowhere is an "inode/symlink". Never fails: when the
/// program is missing, ends with a non-zero status, prints nothing or cannot be run, the
/// answer is kFallbackMimeType, with a log line saying why (the program missing, a non-zero
/// exit: warning; anything else: error; empty output: nothing). The one exception: `stop`
/// ends a run under way (the program is killed and reaped) with OperationCancelled.
std::string get_os_mime_type(const std::string& file_path, std::stop_token stop = {});

/// The answers `get_os_mime_type` gives for each of `file_paths`, in order, with the same log
/// lines, but from one run of `file` for all of them. Whenever the shared run cannot be
/// trusted (it fails, or its output does not hold one line per file) each file is asked about
/// on its own, so a failing file gets its own fall-back and log line. Blocks; keeps no state.
/// `stop` ends it as it ends get_os_mime_type, with no further run started.
std::vector<std::string> get_os_mime_types(const std::vector<std::string>& file_paths, std::stop_token stop = {});

}  // namespace drovik
