#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"

namespace drovik {

class App;

/// How a scan spends the machine; the tree it returns is the same whatever is chosen.
struct ScanOptions {
  /// Threads that detect MIME types and count tokens; 0 picks one per processor.
  unsigned threads = 0;
  /// Ask `file` about many files per run. Off, each kept file costs a run of its own.
  bool batch_mime = true;
  /// Take the answer `file` gave at an earlier scan of this process for a file that has not
  /// changed since (see scan_directory). Off, every kept file goes to `file`.
  bool reuse_mime = true;
  /// How long before a scan a file must have last changed for its answer to be kept: a
  /// change within one timestamp tick of the last can leave a file's identity as it was.
  std::chrono::nanoseconds settle_time = std::chrono::seconds(2);
  /// The time that the file system holding `directory` gives a change made now, or nothing
  /// when it cannot be told. Left empty, a file is made there for a moment (see
  /// scan_directory). Tests put a clock that differs from the local one here.
  std::function<std::optional<std::chrono::system_clock::time_point>(const std::string& directory)> file_system_clock =
      {};
};

/// Re-reads the project configuration into `app.project_config`, scans `app.project_root`
/// and returns the root node: a directory node with the empty name whose children are the
/// project's kept files and directories (see `scan_directory`). Never returns nothing: a
/// project without kept files gives the root with no children. Errors of the configuration
/// (unreadable, not a mapping, "extensions" or "ignore" not a list) reach the caller, and
/// the application's stop ends the scan as it ends scan_directory.
///
/// Tree nodes: a directory is {"name", "type": "directory", "children"}; a file is {"name",
/// "type": "file", "mime", "tokens"}. Children are the files, then the directories, each by
/// lower-cased name (names equal once lower-cased keep code-point order). Blocks; call it
/// off the UI thread.
Json tree_scan(App& app, const ScanOptions& options = {});

/// The directory node of `directory` (an absolute path inside `app.project_root`) under
/// `app.project_config`, or nothing when it cannot be listed (one warning) or holds no kept
/// file anywhere below it. Entries are tested in this order: the ignore patterns, on the
/// path relative to the project root (an ignored directory is never listed); directories,
/// links to directories included, are scanned recursively, except one that is already being
/// scanned further up (a link cycle); everything else is a file, kept when the configured
/// extensions are empty or hold its extension exactly. Each kept file gets its MIME type
/// from `file` and its token count (0, with a warning, when counting fails).
///
/// `app.stop_token()` ends the scan with OperationCancelled: it is checked before each
/// directory and each file, and a run of `file` under way is killed and reaped.
///
/// A file whose device, inode, type, size and modification and change times are what they
/// were at the latest scan, and were older than `options.settle_time` then, gets the answer
/// `file` gave then: the same content gives the same answer, and a change within the
/// timestamps' granularity cannot go unseen, as the file had settled when it was asked
/// about. Only the answers of the latest scan are kept, and none that may stand for a
/// failure of `file` (the fall-back type). "Older" is by the clock of the file system that
/// holds the file, which can differ from the local one (a network file system's server):
/// its time when the scan begins is the change time of a file made for a moment in a
/// listed directory of that file system (unnamed, or where the file system has no unnamed
/// files, in the directory's ".drovik" folder) or of the latest changed directory listed
/// there, whichever is later. Where nothing can be made (a read-only project) the
/// directories alone decide, so files changed after the latest of them are asked about at
/// every scan.
std::optional<Json> scan_directory(App& app, const std::filesystem::path& directory, const ScanOptions& options = {});

}  // namespace drovik
