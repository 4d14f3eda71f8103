#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <system_error>

namespace drovik {
namespace {

[[noreturn]] void throw_errno() { throw std::system_error(errno, std::generic_category()); }

// Opens a new file named `target` plus a random suffix, so neither a stale temporary nor a
// concurrent writer is ever reused. `mode` is subject to the umask, as for any new file.
int create_beside(const std::string& target, mode_t mode, std::string& name) {
  static constexpr char kSuffixCharacters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static constexpr int kAttempts = 100;
  std::mt19937_64 random(std::random_device{}());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kSuffixCharacters - 2);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    name = target + ".";
    for (int i = 0; i < 6; ++i) name += kSuffixCharacters[pick(random)];
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) throw_errno();
  }
  throw_errno();  // still EEXIST
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_errno();
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view data, FileAccess access) {
  const std::string target = path.string();
  // The bits to give the new file once it exists; none for a new file that keeps the umask's.
  std::optional<mode_t> final_mode;
  if (access == FileAccess::kOwnerOnly) {
    final_mode = S_IRUSR | S_IWUSR;  // also when the umask would take some of them away
  } else {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0)
      final_mode = existing.st_mode & 07777;
    else if (errno != ENOENT)
      throw_errno();
  }
  const mode_t create_mode = access == FileAccess::kOwnerOnly ? S_IRUSR | S_IWUSR : 0666;

  std::string temporary;
  int fd = create_beside(target, create_mode, temporary);
  try {
    if (final_mode && ::fchmod(fd, *final_mode) != 0) throw_errno();
    write_all(fd, data);
    if (::fsync(fd) != 0) throw_errno();
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) throw_errno();
    if (std::rename(temporary.c_str(), target.c_str()) != 0) throw_errno();
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  // The rename itself survives a crash only once the directory is on disk too. The new
  // content is in place either way, so a directory that cannot be synced is no failure.
  const std::filesystem::path parent = path.parent_path();
  const int directory = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
}

}  // namespace drovik
