#include "base/logger.h"

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "base/env.h"
#include "base/log_file_sink.h"

namespace drovik {
namespace {

// Every module logger writes into this one sink; setup_logging plugs the file into it, so
// loggers made before setup (static ones included) log to the file too.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
  static auto sink = [] {
    auto s = std::make_shared<spdlog::sinks::dist_sink_mt>();
    s->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n [%t] %v");
    return s;
  }();
  return sink;
}

std::mutex registry_mutex;

spdlog::level::level_enum parse_level(std::string_view level) {
  if (level == "debug") return spdlog::level::debug;
  if (level == "info") return spdlog::level::info;
  if (level == "warning" || level == "warn") return spdlog::level::warn;
  if (level == "error") return spdlog::level::err;
  if (level == "critical") return spdlog::level::critical;
  throw std::runtime_error("unknown log level \"" + std::string(level) + "\"");
}

// A page open in the browser or a flood of failures may write without end: past this size
// the log is moved to its one older file (drovik.1.log beside drovik.log), which replaces the
// one before.
constexpr std::size_t kLogFileBytes = 5 * 1024 * 1024;

// spdlog's own handler prints to the terminal, under the full screen: a line that cannot be
// logged (a format that does not fit its arguments) is noted in the log instead.
void note_logging_error(const std::string& what) {
  const std::string text = "a line could not be logged: " + what;
  try {
    shared_sink()->log(spdlog::details::log_msg(spdlog::source_loc{}, "log", spdlog::level::warn, text));
  } catch (...) {
    // Nowhere is left to say it.
  }
}

}  // namespace

void setup_logging(std::string_view level) {
  auto parsed = parse_level(level);
  const std::filesystem::path file = settings().LOG_FILE;
  auto cannot_create = [&file](const std::string& reason) {
    return std::runtime_error("cannot create the process log " + file.string() + ": " + reason +
                              " (set DROVIK_LOG_FILE to put it elsewhere)");
  };
  std::shared_ptr<LogFileSink> file_sink;
  try {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    file_sink = std::make_shared<LogFileSink>(file, kLogFileBytes);
  } catch (const std::system_error& error) {
    throw cannot_create(error.code().message());
  } catch (const LogFileRefused& refused) {
    throw cannot_create(refused.what());
  }
  auto sink = shared_sink();
  sink->set_sinks({file_sink});
  sink->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n [%t] %v");
  auto default_logger = std::make_shared<spdlog::logger>("default", sink);
  default_logger->set_error_handler(note_logging_error);
  std::lock_guard lock(registry_mutex);
  // spdlog's own default logger prints to the terminal; route it into the file as well. It
  // goes first, so the level and flush policy below reach it and every logger made later.
  spdlog::set_default_logger(std::move(default_logger));
  spdlog::set_level(parsed);
  spdlog::flush_on(spdlog::level::warn);
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  std::lock_guard lock(registry_mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto made = std::make_shared<spdlog::logger>(name, shared_sink());
  made->set_level(spdlog::get_level());
  made->flush_on(spdlog::level::warn);
  made->set_error_handler(note_logging_error);
  spdlog::register_logger(made);
  return made;
}

}  // namespace drovik
