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

#include "base/atomic_file.h"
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

  try {
    write_file_atomically(path, to_yaml(config), FileAccess::kOwnerOnly);
  } catch (const std::system_error& error) {
    throw std::runtime_error("cannot write the user configuration " + path.string() + ": " + error.what());
  }
}

}  // namespace drovik
