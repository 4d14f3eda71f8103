#include "base/read_file.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace drovik {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  return std::move(buffer).str();
}

}  // namespace drovik
