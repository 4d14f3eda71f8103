#include "init/starter_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/app.h"
#include "base/json.h"
#include "base/utils.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Writes `text` to a fresh file beside `target`, flushes it to disk and renames it over
// `target`, so a reader (or a later run) sees the old state or the whole new file, never a
// torn one. Kept apart so a shared atomic write can take its place.
void write_file_atomically(const fs::path& target, std::string_view text) {
  static std::atomic<unsigned> sequence{0};
  const std::string where = target.string();
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temporary = where + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(sequence++);
    // The usual 0666 before the umask, as any newly created file of the user's project.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) fail("cannot create " + where);
  }
  if (fd < 0) fail("cannot create " + where);
  try {
    for (std::size_t written = 0; written < text.size();) {
      ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot write " + where);
      written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail("cannot write " + where);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) fail("cannot write " + where);
    if (std::rename(temporary.c_str(), where.c_str()) != 0) fail("cannot write " + where);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  // The rename itself survives a crash only once the directory is on disk too.
  fs::path parent = target.parent_path();
  int directory = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
}

bool is_printable_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

bool may_be_plain(std::string_view value) {
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (value.empty() || !is_printable_ascii(value)) return false;
  if (kIndicators.find(value.front()) != std::string_view::npos) return false;
  if (value.front() == ' ' || value.back() == ' ' || value.back() == ':') return false;
  if (value.find(": ") != std::string_view::npos || value.find(" #") != std::string_view::npos) return false;
  // Texts a reader would take as a number, a boolean or null ("1.0", "yes", "~") stay text
  // only in quotes.
  try {
    return parse_yaml("- " + std::string(value) + "\n") == Json::array({std::string(value)});
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string yaml_scalar(std::string_view value) {
  if (may_be_plain(value)) return std::string(value);
  bool has_control = false;
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) has_control = true;
  std::string out;
  if (!has_control) {
    out += '\'';
    for (char c : value) {
      if (c == '\'') out += '\'';
      out += c;
    }
    out += '\'';
    return out;
  }
  out += '"';
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string project_config_yaml(const ProjectConfigLists& lists) {
  std::string text;
  auto list = [&text](std::string_view key, const std::vector<std::string>& values) {
    text.append(key).append(":\n");
    for (const std::string& value : values) text.append("- ").append(yaml_scalar(value)).append("\n");
  };
  list("extensions", lists.extensions);
  list("ignore", lists.ignore);
  return text;
}

void starter_writer(App& app) {
  const fs::path directory = ".drovik";
  const fs::path file = directory / "config.yaml";
  fs::create_directories(directory);
  // Anything at all, a dangling link included, is the user's: it is never replaced.
  std::error_code error;
  const fs::file_status status = fs::symlink_status(file, error);
  if (error && error != std::errc::no_such_file_or_directory)
    throw fs::filesystem_error("cannot look for the project configuration", file, error);
  if (fs::exists(status)) return;
  write_file_atomically(file, project_config_yaml(starter_profile()));
  app.print("\nCreated .drovik/config.yaml", "green");
  app.print("You may edit this file to customise the files drovik will consider or ignore.", "green");
  app.print("Run /init again if you modify this file.", "green");
}

}  // namespace drovik
