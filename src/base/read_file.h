#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace drovik {

/// The whole content of the file at `path`, as bytes. Blocks on the disk; any thread. Throws
/// std::system_error carrying the system's error when the file cannot be opened or read (a
/// directory is an error, not an empty file); its text is "cannot open <what> <path>: <reason>"
/// or "cannot read ...", where `what`, when given, says what kind of file it is.
std::string read_file(const std::filesystem::path& path, std::string_view what = {});
/// The same, checking `stop` every few megabytes: a stop ends the read with OperationCancelled
/// (base/cancelled.h).
std::string read_file(const std::filesystem::path& path, std::string_view what, const std::stop_token& stop);

}  // namespace drovik
