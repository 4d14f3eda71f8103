#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace drovik {

/// Sends the process log to the file named by the LOG_FILE setting, at `level` ("debug",
/// "info", "warning", "error"), appending to it. Past 5 MB the file is moved to its one older
/// file ("drovik.1.log" beside "drovik.log"), replacing the one before. Several processes may
/// share the log: each line of each stays whole, and every one follows the others' moves.
/// Both files are readable and writable by their owner only (0600), also when they existed
/// with wider permissions, and neither is opened through a symbolic link. Never writes to the
/// terminal. Throws std::runtime_error when the level is unknown, or when the file cannot be
/// created, opened or narrowed, or is a link: its text then names the file and the setting
/// that moves it. An older file that cannot be changed does not stop it.
void setup_logging(std::string_view level);

/// The named module logger. Usable before setup_logging: until then it writes nowhere.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

}  // namespace drovik
