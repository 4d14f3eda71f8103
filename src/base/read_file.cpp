#include "base/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace drovik {

std::string read_file(const std::filesystem::path& path, std::string_view what) {
  auto failure = [&](const char* verb, int error) {
    std::string text = verb;
    if (!what.empty()) text.append(" ").append(what);
    return std::system_error(error, std::generic_category(), text + " " + path.string());
  };
  // The system calls themselves, not a stream: a stream reads a directory as an empty file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw failure("cannot open", errno);
  std::string contents;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw failure("cannot read", error);
    }
    if (got == 0) break;
    contents.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return contents;
}

}  // namespace drovik
