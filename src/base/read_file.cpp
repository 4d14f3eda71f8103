#include "base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/cancelled.h"

namespace drovik {

std::string read_file(const std::filesystem::path& path, std::string_view what) {
  return read_file(path, what, std::stop_token{});
}

std::string read_file(const std::filesystem::path& path, std::string_view what, const std::stop_token& stop) {
  auto failure = [&](const char* verb, int error) {
    std::string text = verb;
    if (!what.empty()) text.append(" ").append(what);
    return std::system_error(error, std::generic_category(), text + " " + path.string());
  };
  // The system calls themselves, not a stream: a stream reads a directory as an empty file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw failure("cannot open", errno);
  std::string contents;
  // Growing by doubling touched fresh memory twice over for a large file, and each new page
  // costs a fault: the size the file has now is room enough, unless it grows meanwhile.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
    contents.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  for (std::size_t blocks = 1;; ++blocks) {
    // Every 4 MB: a read of a large file takes a while, and the stop should not wait for it.
    if (blocks % 64 == 0 && stop.stop_requested()) {
      ::close(fd);
      throw OperationCancelled{};
    }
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
