#include "base/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "base/env.h"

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

// The log holds goal texts, file paths and error texts: create it owner-only before the
// sink opens it, and narrow a file that an earlier version left readable by others.
void make_owner_only(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "open");
  const int failed = ::fchmod(fd, 0600);
  const int error = errno;
  ::close(fd);
  if (failed != 0) throw std::system_error(error, std::system_category(), "fchmod");
}

// Each file the sink opens, a new one after a rotation included, is made owner-only before
// the sink's own open could create it with wider permissions.
spdlog::file_event_handlers owner_only_files() {
  spdlog::file_event_handlers handlers;
  handlers.before_open = [](const spdlog::filename_t& name) {
    try {
      make_owner_only(name);
    } catch (const std::system_error&) {
      // The sink's own open fails next and reports it.
    }
  };
  return handlers;
}

}  // namespace

void setup_logging(std::string_view level) {
  auto parsed = parse_level(level);
  const std::filesystem::path file = settings().LOG_FILE;
  auto cannot_create = [&file](const std::string& reason) {
    return std::runtime_error("cannot create the process log " + file.string() + ": " + reason +
                              " (set DROVIK_LOG_FILE to put it elsewhere)");
  };
  std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> file_sink;
  try {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    make_owner_only(file);
    const std::string older = spdlog::sinks::rotating_file_sink_mt::calc_filename(file.string(), 1);
    if (std::filesystem::exists(older)) make_owner_only(older);
    file_sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), kLogFileBytes, 1, false,
                                                                       owner_only_files());
  } catch (const std::system_error& error) {
    throw cannot_create(error.code().message());
  } catch (const spdlog::spdlog_ex& error) {
    throw cannot_create(error.what());
  }
  auto sink = shared_sink();
  sink->set_sinks({file_sink});
  sink->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n [%t] %v");
  std::lock_guard lock(registry_mutex);
  // spdlog's own default logger prints to the terminal; route it into the file as well. It
  // goes first, so the level and flush policy below reach it and every logger made later.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("default", sink));
  spdlog::set_level(parsed);
  spdlog::flush_on(spdlog::level::warn);
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  std::lock_guard lock(registry_mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto made = std::make_shared<spdlog::logger>(name, shared_sink());
  made->set_level(spdlog::get_level());
  made->flush_on(spdlog::level::warn);
  spdlog::register_logger(made);
  return made;
}

}  // namespace drovik
