#include "app/user_config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/read_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/yaml.h"

namespace drovik {
namespace fs = std::filesystem;
namespace {

fs::path home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir) return entry->pw_dir;
  throw std::runtime_error("cannot find the home directory: HOME is not set");
}

std::string error_text(int error) { return std::strerror(error); }

// Writes all of `text`; false with errno set when the file refuses it.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// As the kernel counts them before it gives up with ELOOP.
constexpr int kMaxLinkHops = 40;

// Where writing to `path` lands: a symbolic link is followed to its target, whether that
// exists or not, as opening the path for writing would. Replacing the link itself would
// cut a configuration kept elsewhere (a dotfiles checkout) loose from it.
fs::path write_target(const fs::path& path) {
  fs::path current = path;
  for (int hops = 0; hops < kMaxLinkHops; ++hops) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(current, error))) return current;
    fs::path target = fs::read_symlink(current, error);
    if (error)
      throw std::runtime_error("cannot write the user configuration " + path.string() + ": " + error.message());
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  throw std::runtime_error("cannot write the user configuration " + path.string() +
                           ": too many levels of symbolic links");
}

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// Copies kept within one second are numbered; past this many something else is wrong.
constexpr int kMaxCopiesPerSecond = 1000;

}  // namespace

fs::path user_config_path() {
  const std::string& setting = settings().APP_CONFIG_FILE;
  const fs::path relative = fs::path(setting).lexically_normal();
  // "." or "sub/.." name the home directory itself, ".." and "../x" leave it, "sub/" names
  // no file.
  const bool inside_home = !relative.empty() && !relative.is_absolute() && relative != "." &&
                           *relative.begin() != ".." && !relative.filename().empty();
  if (!inside_home)
    throw SettingsError(
        "setting DROVIK_APP_CONFIG_FILE must name a file inside the home directory, relative to it (got \"" + setting +
        "\")");
  return home_directory() / setting;
}

Json read_user_config() {
  const fs::path path = user_config_path();
  std::error_code status_error;
  fs::file_status status = fs::status(path, status_error);
  if (status.type() == fs::file_type::not_found) return nullptr;
  if (status_error)
    throw std::runtime_error("cannot read the user configuration " + path.string() + ": " + status_error.message());
  if (fs::is_directory(status))
    throw std::runtime_error("cannot read the user configuration " + path.string() + ": it is a directory");

  std::string text;
  try {
    text = read_file(path);
  } catch (const std::system_error& error) {
    throw std::runtime_error("cannot read the user configuration " + path.string() + ": " + error.code().message());
  }
  if (!is_valid_utf8(text))
    throw std::runtime_error("cannot read the user configuration " + path.string() + ": it is not UTF-8 text");

  std::string_view stripped = strip(text);
  if (stripped.empty()) return nullptr;
  try {
    return parse_yaml(preprocess_yaml(stripped));
  } catch (const std::exception& error) {
    throw UserConfigSyntaxError(error.what());
  }
}

void write_user_config(const Json& config) {
  const fs::path path = write_target(user_config_path());

  try {
    write_file_atomically(path, to_yaml(config), FileAccess::kOwnerOnly);
  } catch (const std::system_error& error) {
    throw std::runtime_error("cannot write the user configuration " + path.string() + ": " + error.what());
  }
}

fs::path keep_user_config_copy() {
  const fs::path path = user_config_path();
  auto fail = [&](const std::string& why) {
    return std::runtime_error("cannot keep a copy of the user configuration " + path.string() + ": " + why);
  };
  std::string content;
  try {
    content = read_file(path);
  } catch (const std::system_error& error) {
    throw fail(error.code().message());
  }

  const std::string stem = path.string() + ".invalid-" + utc_stamp();
  std::string copy;
  int fd = -1;
  for (int number = 1; fd < 0; ++number) {
    copy = number == 1 ? stem : stem + "-" + std::to_string(number);
    // O_EXCL: an earlier copy, or anything else of that name, is never overwritten.
    fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0 && (errno != EEXIST || number >= kMaxCopiesPerSecond)) throw fail(error_text(errno));
  }
  auto abandon = [&](int error) {
    ::close(fd);
    ::unlink(copy.c_str());
    return fail(error_text(error));
  };
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) throw abandon(errno);
  if (!write_all(fd, content)) throw abandon(errno);
  if (::fsync(fd) != 0) throw abandon(errno);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(copy.c_str());
    throw fail(error_text(error));
  }
  return copy;
}

}  // namespace drovik
