#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace drovik {

/// Who may read a file that write_file_atomically leaves.
enum class FileAccess {
  /// Its owner alone may read and write it (0600), from the moment the temporary file exists
  /// and whatever the replaced file allowed: for files that hold credentials.
  kOwnerOnly,
  /// The replaced file's permission bits and its sticky bit, but never its set-user-ID or
  /// set-group-ID bit, which a write by a user without CAP_FSETID clears too; a new file, or
  /// one that replaces anything but a regular file (a link is not followed for its target's
  /// bits), gets 0666 less the umask, as opening the path for writing would give it.
  kKeepExisting,
};

/// Replaces the file at `path` with `data` in one step: writes a file without a name in the
/// same directory, flushes it to disk, and then links it to `path` when that name is free, or
/// else under a short temporary name of its own (starting ".drovik-") that it renames over
/// `path` at once. A reader sees the old content or the new, never a mix; a failure at any
/// step leaves the old file whole and no temporary file behind, and so does a crash anywhere
/// but between that link and that rename. Where the file system has no files without a name,
/// or the system gives such a file no name (no /proc, and a kernel before 6.10 or a process
/// without CAP_DAC_READ_SEARCH), the temporary file is named: from the start, or once the
/// contents written without a name could not be linked. Until the new content is whole the
/// file is its owner's alone (0600); it gets its final permission bits only then. The result
/// is a new file: hard links to the old one keep the old content, and it belongs to the calling
/// user. A symbolic link at `path` is itself replaced: resolve it first to write its target.
/// Creates no directory. Blocks on the disk; any thread, but two writers of one path race
/// (the last rename wins).
///
/// Throws std::system_error whose text is the system's description of the failure alone
/// (callers add which file they were writing).
void write_file_atomically(const std::filesystem::path& path, std::string_view data, FileAccess access);

/// As write_file_atomically, for the entry `name` (one path component) of the open directory
/// `directory`: the temporary file is made, and the rename done, in that very directory,
/// whatever happens meanwhile to the path that led to it. Leaves `directory` open.
void write_file_atomically_at(int directory, const std::string& name, std::string_view data, FileAccess access);

}  // namespace drovik
