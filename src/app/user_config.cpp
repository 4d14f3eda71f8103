#include "app/user_config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/utils.h"

namespace drovik {
namespace fs = std::filesystem;
namespace {

fs::path home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir) return entry->pw_dir;
  throw std::runtime_error("cannot find the home directory: HOME is not set");
}

std::string error_text(int error) { return std::strerror(error); }

}  // namespace

fs::path user_config_path() { return home_directory() / settings().APP_CONFIG_FILE; }

Json read_user_config() {
  const fs::path path = user_config_path();
  std::error_code status_error;
  fs::file_status status = fs::status(path, status_error);
  if (status.type() == fs::file_type::not_found) return nullptr;
  if (status_error) throw std::runtime_error("cannot read the user configuration " + path.string() + ": " + status_error.message());
  if (fs::is_directory(status)) throw std::runtime_error("cannot read the user configuration " + path.string() + ": it is a directory");

  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the user configuration " + path.string() + ": " + error_text(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read the user configuration " + path.string());
  const std::string text = std::move(buffer).str();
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
  fs::path path = user_config_path();
  // A configuration kept as a link (to a dotfiles checkout, say) stays a link.
  std::error_code link_error;
  if (fs::is_symlink(fs::symlink_status(path, link_error))) path = fs::weakly_canonical(path);

  const std::string text = to_yaml(config);
  std::string temporary = path.string() + ".XXXXXX";
  int fd = ::mkstemp(temporary.data());  // created with mode 0600
  if (fd < 0) throw std::runtime_error("cannot write the user configuration " + path.string() + ": " + error_text(errno));
  auto fail = [&](const std::string& why) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return std::runtime_error("cannot write the user configuration " + path.string() + ": " + why);
  };
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) throw fail(error_text(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw fail(error_text(errno));
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) throw fail(error_text(errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) throw fail(error_text(errno));
  if (std::rename(temporary.c_str(), path.c_str()) != 0) throw fail(error_text(errno));
}

}  // namespace drovik
