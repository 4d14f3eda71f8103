#include "base/log_file_sink.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <spdlog/common.h>

namespace drovik {
namespace fs = std::filesystem;

namespace {

std::string reason(int error) { return std::system_category().message(error); }

// The log holds goal texts, file paths and error texts: it is made owner-only, and one that
// an earlier version left readable by others is narrowed. A link in its place (planted in a
// shared directory) is refused, so the log never writes into nor narrows another file.
// O_APPEND makes each write land whole at the end, also between processes. Anything but a
// regular file is refused too: opening a pipe that nobody reads would hold the start forever,
// and O_NONBLOCK, which means nothing to a regular file, keeps the open itself from waiting.
int open_owner_only(int folder, const std::string& name) {
  const int fd =
      ::openat(folder, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    struct stat named {};
    if (error == ELOOP && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(named.st_mode))
      throw LogFileRefused("it is a symbolic link, which the log does not follow");
    if (error == ENXIO) throw LogFileRefused("it is not a regular file");  // a pipe nobody reads
    throw LogFileRefused(reason(error));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    const int error = errno;
    ::close(fd);
    throw LogFileRefused(reason(error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    throw LogFileRefused("it is not a regular file");
  }
  return fd;
}

// The older file is not needed to start: one this user may not change (left by a run as
// root) stays as it is until the next move replaces it.
void narrow_if_allowed(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) != 0600)
    static_cast<void>(::fchmod(fd, 0600));
  ::close(fd);
}

// A write that fails (a full disk, a size limit) leaves nowhere to report it.
void write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Every process that shares the log moves it under this lock, taken on the file itself.
void lock_file(int fd, int operation) {
  while (::flock(fd, operation) != 0 && errno == EINTR) {
  }
}

bool names(const struct stat& named, dev_t device, ino_t inode) {
  return named.st_dev == device && named.st_ino == inode;
}

}  // namespace

LogFileSink::LogFileSink(fs::path file, std::uintmax_t max_bytes)
    : file_(std::move(file)),
      older_(older_file_of(file_)),
      name_(file_.filename().string()),
      older_name_(older_.filename().string()),
      max_bytes_(max_bytes) {
  const fs::path folder = file_.has_parent_path() ? file_.parent_path() : fs::path(".");
  folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) throw LogFileRefused(reason(errno));
  try {
    adopt(open_owner_only(folder_, name_));
  } catch (const LogFileRefused&) {
    ::close(folder_);
    throw;
  }
  narrow_if_allowed(folder_, older_name_);
}

LogFileSink::~LogFileSink() {
  ::close(fd_);
  ::close(folder_);
}

fs::path LogFileSink::older_file_of(const fs::path& file) {
  return file.parent_path() / (file.stem().string() + ".1" + file.extension().string());
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  make_room_for(follow_the_live_file(), line.size());
  write_whole(fd_, std::string_view(line.data(), line.size()));
}

// Another process may have moved the log aside (or someone removed it): lines go to the
// file that the name now stands for, not into the older file that the next move deletes.
// One look at the name gives the size too: a line costs this and its write.
std::uintmax_t LogFileSink::follow_the_live_file() {
  struct stat named {};
  if (::fstatat(folder_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && names(named, device_, inode_))
    return static_cast<std::uintmax_t>(named.st_size);
  reopen();
  struct stat open {};
  return ::fstat(fd_, &open) == 0 ? static_cast<std::uintmax_t>(open.st_size) : 0;
}

void LogFileSink::make_room_for(std::uintmax_t size, std::uintmax_t line_bytes) {
  if (size == 0 || size + line_bytes <= max_bytes_ || size < next_move_at_) return;
  lock_file(fd_, LOCK_EX);
  // Another process that found the file full too may have moved it while this one waited:
  // moving it again would replace the older file with a nearly empty one.
  struct stat named {};
  if (::fstatat(folder_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !names(named, device_, inode_)) {
    lock_file(fd_, LOCK_UN);
    reopen();
    return;
  }
  if (::renameat(folder_, name_.c_str(), folder_, older_name_.c_str()) != 0) {
    const int error = errno;
    lock_file(fd_, LOCK_UN);
    next_move_at_ = size + max_bytes_;
    if (!move_refusal_noted_) {
      move_refusal_noted_ = true;
      note("cannot move the log to " + older_.string() + ": " + reason(error) + "; it grows past " +
           std::to_string(max_bytes_ / (1024 * 1024)) + " MB until it can");
    }
    return;
  }
  // The moved file stays locked until its successor is open, so no other process moves that.
  const int moved = fd_;
  reopen();
  if (fd_ == moved) lock_file(fd_, LOCK_UN);
  move_refusal_noted_ = false;
}

void LogFileSink::reopen() {
  try {
    adopt(open_owner_only(folder_, name_));
    reopen_refusal_noted_ = false;
  } catch (const LogFileRefused& refused) {
    if (reopen_refusal_noted_) return;
    reopen_refusal_noted_ = true;
    note("cannot open the log " + file_.string() + " again: " + refused.what() +
         "; lines go on into the file already open");
  }
}

void LogFileSink::adopt(int fd) {
  struct stat info {};
  ::fstat(fd, &info);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  device_ = info.st_dev;
  inode_ = info.st_ino;
  next_move_at_ = 0;
}

void LogFileSink::note(const std::string& text) {
  const spdlog::details::log_msg msg(spdlog::source_loc{}, "log", spdlog::level::warn, text);
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  write_whole(fd_, std::string_view(line.data(), line.size()));
}

}  // namespace drovik
