#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

namespace drovik {
namespace {

constexpr mode_t kOwnerReadWrite = S_IRUSR | S_IWUSR;

[[noreturn]] void throw_errno() { throw std::system_error(errno, std::generic_category()); }

// The process's umask. umask(2) can only be read by setting it, so the kernel's own account of
// it comes first: the status file shows it without changing anything.
mode_t current_umask() {
  for (const char* status_file : {"/proc/thread-self/status", "/proc/self/status"}) {
    std::ifstream status(status_file);
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  // No /proc (a container or a chroot without it): set it and put it back. A file that
  // another thread creates in between gets a mask of 077, so it can only come out more
  // private than meant, never less; nothing in drovik sets the umask meanwhile.
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}

std::string random_temporary_name() {
  static constexpr char kSuffixCharacters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random(std::random_device{}());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kSuffixCharacters - 2);
  std::string name = ".drovik-";
  for (int i = 0; i < 6; ++i) name += kSuffixCharacters[pick(random)];
  return name + ".tmp";
}

// A fresh random name each time, so neither a stale temporary nor a concurrent writer is ever
// reused, and a target whose name is at the system's length limit still has room beside it.
constexpr int kNameAttempts = 100;

// Opens a new file under a temporary name in `directory`, readable by its owner alone.
int create_named_temporary(int directory, std::string& name) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    name = random_temporary_name();
    int fd = ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerReadWrite);
    if (fd >= 0) return fd;
    if (errno != EEXIST) throw_errno();
  }
  name.clear();
  throw_errno();  // still EEXIST
}

// Opens a file without a name in `directory`: nobody can open it, and a crash leaves nothing.
// -1 when the file system does not offer such files.
int create_unnamed(int directory) {
  int fd = ::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kOwnerReadWrite);
  if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_errno();
  return fd;
}

// What became of an attempt to give the unnamed file a name.
enum class Linked {
  kYes,
  kNameTaken,    // a link never replaces a name
  kUnavailable,  // this system gives such a file no name: only a named temporary will do
};

// Gives the unnamed file `fd` the name `name` in `directory`.
Linked link_unnamed(int fd, int directory, const char* name) {
  if (::linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0) return Linked::kYes;
  if (errno == EEXIST) return Linked::kNameTaken;
  // Linking a descriptor itself needs CAP_DAC_READ_SEARCH before Linux 6.10; without it the
  // kernel answers ENOENT, and the documented way is the descriptor's entry under /proc.
  if (errno != ENOENT && errno != EPERM) throw_errno();
  const std::string own_entry = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, own_entry.c_str(), directory, name, AT_SYMLINK_FOLLOW) == 0) return Linked::kYes;
  if (errno == EEXIST) return Linked::kNameTaken;
  // No /proc (a container or a chroot without it), or one that will not show this process's
  // descriptors. A failure that lies with the directory itself comes back from the named
  // temporary, which meets the directory the same way.
  if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EPERM) return Linked::kUnavailable;
  throw_errno();
}

// Links the unnamed file `fd` under a fresh temporary name, which it leaves in `name`.
Linked link_under_temporary_name(int fd, int directory, std::string& name) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    name = random_temporary_name();
    const Linked linked = link_unnamed(fd, directory, name.c_str());
    if (linked != Linked::kNameTaken) {
      if (linked != Linked::kYes) name.clear();
      return linked;
    }
  }
  name.clear();
  errno = EEXIST;
  throw_errno();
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

// Writes the whole new contents into the open temporary `fd`, and only then lets others in.
void fill(int fd, std::string_view data, mode_t final_mode) {
  write_all(fd, data);
  if (::fchmod(fd, final_mode) != 0) throw_errno();
  if (::fsync(fd) != 0) throw_errno();
}

void close_checked(int& fd) {
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) throw_errno();
}

// Puts the new contents at `name` through a file without a name. False, with nothing changed,
// when the file system has no such files or the system will not name one; the contents
// are then written again into a named temporary, a cost that only such systems pay.
bool replace_through_unnamed(int directory, const std::string& name, std::string_view data, mode_t final_mode,
                             bool name_taken) {
  int fd = create_unnamed(directory);
  if (fd < 0) return false;
  std::string temporary;  // the temporary name, once the file has one
  try {
    fill(fd, data, final_mode);
    // A new file takes its name in one step, which fails should the name have come to exist
    // meanwhile; a file that replaces another has a name of its own for as long as the two
    // calls from the link to the rename take.
    Linked linked = name_taken ? Linked::kNameTaken : link_unnamed(fd, directory, name.c_str());
    if (linked == Linked::kNameTaken) {
      linked = link_under_temporary_name(fd, directory, temporary);
      if (linked == Linked::kYes) {
        if (::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) throw_errno();
        temporary.clear();
      }
    }
    close_checked(fd);
    return linked == Linked::kYes;
  } catch (...) {
    if (fd >= 0) ::close(fd);
    if (!temporary.empty()) ::unlinkat(directory, temporary.c_str(), 0);
    throw;
  }
}

// Puts the new contents at `name` through a temporary named from the start.
void replace_through_named(int directory, const std::string& name, std::string_view data, mode_t final_mode) {
  std::string temporary;
  int fd = create_named_temporary(directory, temporary);
  try {
    fill(fd, data, final_mode);
    close_checked(fd);
    if (::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) throw_errno();
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(directory, temporary.c_str(), 0);
    throw;
  }
}

}  // namespace

void write_file_atomically_at(int directory, const std::string& name, std::string_view data, FileAccess access) {
  // The mode the file ends with. The name is looked at without following a link: a link there
  // is replaced, and its target, wherever it lies, has no say.
  struct stat existing {};
  bool name_taken = true;
  if (::fstatat(directory, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) throw_errno();
    name_taken = false;
  }
  mode_t final_mode = kOwnerReadWrite;
  if (access == FileAccess::kKeepExisting) {
    // A rewrite clears the set-user-ID and set-group-ID bits, as any write by a user without
    // CAP_FSETID does: the new file belongs to whoever runs drovik, and must not become a
    // program that runs as them (as root, say) holding a model's text. The sticky bit stays.
    final_mode = name_taken && S_ISREG(existing.st_mode) ? existing.st_mode & 07777 & ~(S_ISUID | S_ISGID)
                                                         : 0666 & ~current_umask();
  }
  if (!replace_through_unnamed(directory, name, data, final_mode, name_taken))
    replace_through_named(directory, name, data, final_mode);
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
