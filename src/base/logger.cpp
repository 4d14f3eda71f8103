#include "base/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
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

// The log holds goal texts, file paths and error texts: create it owner-only before the
// sink opens it, and narrow a file that an earlier version left readable by others.
void make_owner_only(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open the log file " + file.string() + ": " + std::strerror(errno));
  const int failed = ::fchmod(fd, 0600);
  const int error = errno;
  ::close(fd);
  if (failed != 0)
    throw std::runtime_error("cannot make the log file " + file.string() + " owner-only: " + std::strerror(error));
}

}  // namespace

void setup_logging(std::string_view level) {
  auto parsed = parse_level(level);
  std::filesystem::path file = settings().LOG_FILE;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  make_owner_only(file);
  auto file_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string());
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
