#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace drovik {

/// Sends the process log to the file named by the LOG_FILE setting, at `level` ("debug",
/// "info", "warning", "error"), appending to it. The file is readable and writable by its
/// owner only (0600), also when it existed with wider permissions. Never writes to the
/// terminal. Throws std::runtime_error when the level is unknown or the file cannot be
/// opened or narrowed.
void setup_logging(std::string_view level);

/// The named module logger. Usable before setup_logging: until then it writes nowhere.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

}  // namespace drovik
