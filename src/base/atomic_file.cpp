#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <system_error>

namespace drovik {
namespace {

[[noreturn]] void throw_errno() { throw std::system_error(errno, std::generic_category()); }

// Opens a new file with a short random name in `directory`, so neither a stale temporary nor
// a concurrent writer is ever reused, and a target whose name is at the system's length
// limit still has room beside it. `mode` is subject to the umask, as for any new file.
int create_temporary(int directory, mode_t mode, std::string& name) {
  static constexpr char kSuffixCharacters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static constexpr int kAttempts = 100;
  std::mt19937_64 random(std::random_device{}());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kSuffixCharacters - 2);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    name = ".drovik-";
    for (int i = 0; i < 6; ++i) name += kSuffixCharacters[pick(random)];
    name += ".tmp";
    int fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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

void write_file_atomically_at(int directory, const std::string& name, std::string_view data, FileAccess access) {
  // The bits to give the new file once it exists; none for a new file that keeps the umask's.
  std::optional<mode_t> final_mode;
  if (access == FileAccess::kOwnerOnly) {
    final_mode = S_IRUSR | S_IWUSR;  // also when the umask would take some of them away
  } else {
    struct stat existing {};
    if (::fstatat(directory, name.c_str(), &existing, 0) == 0)
      final_mode = existing.st_mode & 07777;
    else if (errno != ENOENT)
      throw_errno();
  }
  const mode_t create_mode = access == FileAccess::kOwnerOnly ? S_IRUSR | S_IWUSR : 0666;

  std::string temporary;
  int fd = create_temporary(directory, create_mode, temporary);
  try {
    if (final_mode && ::fchmod(fd, *final_mode) != 0) throw_errno();
    write_all(fd, data);
    if (::fsync(fd) != 0) throw_errno();
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) throw_errno();
    if (::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) throw_errno();
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(directory, temporary.c_str(), 0);
    throw;
  }
  // The rename itself survives a crash only once the directory is on disk too. The new
  // content is in place either way, so a directory that cannot be synced (one opened only as
  // a handle) is no failure.
  ::fsync(directory);
}

void write_file_atomically(const std::filesystem::path& path, std::string_view data, FileAccess access) {
  const std::filesystem::path parent = path.parent_path();
  const char* parent_name = parent.empty() ? "." : parent.c_str();
  int directory = ::open(parent_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory the user may write but not list still takes the file.
  if (directory < 0 && errno == EACCES) directory = ::open(parent_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) throw_errno();
  try {
    write_file_atomically_at(directory, path.filename().string(), data, access);
  } catch (...) {
    ::close(directory);
    throw;
  }
  ::close(directory);
}

}  // namespace drovik
