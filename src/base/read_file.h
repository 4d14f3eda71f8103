#pragma once

#include <filesystem>
#include <string>

namespace drovik {

/// The whole content of the file at `path`, as bytes. Blocks on the disk; any thread. Throws
/// std::system_error, whose text names the path and the system's description of the failure,
/// when the file cannot be opened or read.
std::string read_file(const std::filesystem::path& path);

}  // namespace drovik
