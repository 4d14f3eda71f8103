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
  /// The replaced file's permission bits; a new file gets 0666 less the umask, as opening the
  /// path for writing would give it.
  kKeepExisting,
};

/// Replaces the file at `path` with `data` in one step: writes a temporary file beside it
/// (a short name of its own, starting ".drovik-"), flushes it to disk and renames it over
/// `path`. A reader sees the old content or the new, never a mix, and a failure at any step
/// leaves the old file whole and no temporary file behind. A symbolic link at `path` is
/// itself replaced: resolve it first to write its target. Creates no directory. Blocks on the
/// disk; any thread, but two writers of one path race (the last rename wins).
///
/// Throws std::system_error whose text is the system's description of the failure alone
/// (callers add which file they were writing).
void write_file_atomically(const std::filesystem::path& path, std::string_view data, FileAccess access);

/// As write_file_atomically, for the entry `name` (one path component) of the open directory
/// `directory`: the temporary file is made, and the rename done, in that very directory,
/// whatever happens meanwhile to the path that led to it. Leaves `directory` open.
void write_file_atomically_at(int directory, const std::string& name, std::string_view data, FileAccess access);

}  // namespace drovik
