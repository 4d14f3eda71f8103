#pragma once

// The change-set writer: puts the issue record's "deltas" (see edit_composer.h) into the
// project. Every modified file is written first, in list order, then every deleted file is
// removed; it is the only code that changes what a goal changes in the project.
//
//   edit_writer::WriteReport report = edit_writer::edit_writer(app);
//
// What it guarantees:
// - A file is replaced in one step (see write_file_atomically_at), so it holds its old contents
//   or its new ones, never a part, also after a kill; an existing file keeps its permission
//   bits but loses its set-user-ID and set-group-ID bits, and the new contents are its
//   owner's alone until they are whole. The result is a new
//   file: hard links to the old one keep the old contents, and it belongs to the user running
//   drovik. Missing parent directories are created (and stay).
// - Only real locations under the project root are touched: paths are resolved through their
//   links, then walked down from the project root one directory at a time without following
//   any link, and the file is created, renamed and removed in the directory so reached. A
//   directory swapped for a link meanwhile fails the entry; it never leads elsewhere.
// - Refused (skipped, nothing touched): a missing, empty or non-text path, a path with a NUL
//   (before anything else reads the path), an absolute path, a path whose ".." leads out of
//   the root, a path that leads out of the root through a link, a link that points nowhere,
//   anything inside a ".git" or ".drovik" directory (any case), a directory as the target of a
//   write, a file the user may not open for writing (the rename alone would ignore its mode)
//   or may not replace (the system refuses to create or rename in its directory: one the user
//   may not write, or another user's file in a sticky directory), and a new name that differs
//   from an existing name of its directory only where that one holds bytes that are not UTF-8
//   (a model sees U+FFFD or nothing there, so it can only mean that file). A link that is
//   itself deleted is removed, never its target; a link that is written to has its target
//   (inside the project) replaced.
// - A deletion of a file that does not exist is skipped; one the system refuses (a directory,
//   even an empty one, or a file it may not remove) is reported as failed; either way the
//   next entry follows. A write that fails ends the call with WriteError: the entries after
//   it and all deletions are not applied, the files written before it stay written.
// - Once the application closes (its stop token), no further entry is begun: the call ends
//   with OperationCancelled between two entries, every file written so far whole.
//
// The caller learns what happened from the report (or from the error's report): one problem
// per entry that was not applied, in the order met, and the count of applied changes. The
// writer prints nothing; it logs one line per entry to the "edit_writer" log.
//
// Runs on the calling thread and blocks on the disk; reads `app` only.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/app.h"

namespace drovik::edit_writer {

enum class Action { kWrite, kDelete };

/// An entry of the change set that was not applied.
struct Problem {
  Action action;
  /// false: refused before anything was touched; true: tried, and the system refused it.
  bool failed = false;
  /// The entry's path as the change set gives it; a missing or non-text path as its JSON
  /// text ("null"). NUL characters are shown as "\0".
  std::string filepath;
  /// Why, in a few words ("the path leads outside the project", "No such file or directory").
  std::string reason;
};

struct WriteReport {
  std::vector<std::string> written;  // paths of the files written, as given, in order
  std::vector<std::string> deleted;  // paths of the files removed, as given, in order
  std::vector<Problem> problems;     // every entry not applied, in the order met

  std::size_t applied() const { return written.size() + deleted.size(); }
};

/// One line for the user about `problem`: "Skipped writing <path>: <reason>", "Could not
/// write <path>: <reason>", "Skipped deleting <path>: <reason>" or "Could not delete <path>:
/// <reason>", with "an entry without a path" for an empty path.
std::string describe(const Problem& problem);

/// A write that failed, or a change set that is not shaped as one. what() is the message
/// that was logged: "Error writing to <absolute path>: <system's text>" or "An unexpected
/// error occurred while writing <absolute path>: <text>" (thrown nested around its cause).
/// report() holds what was applied before, with the failed entry as its last problem.
class WriteError : public std::runtime_error {
 public:
  WriteError(const std::string& message, WriteReport report)
      : std::runtime_error(message), report_(std::move(report)) {}
  const WriteReport& report() const { return report_; }

 private:
  WriteReport report_;
};

/// Applies `app.issue["deltas"]` under `app.project_root`. A missing "deltas" or list is an
/// empty one. Throws WriteError as described above.
WriteReport edit_writer(const App& app);

}  // namespace drovik::edit_writer
