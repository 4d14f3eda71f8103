#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

namespace drovik {

/// Why a log file cannot be used. The text names no file: the caller knows which it asked for.
struct LogFileRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// An spdlog sink appending to a log file that other processes (drovik open in another
/// project) may share. Each line goes out whole in one write. Past `max_bytes` the file is
/// moved to its one older file ("drovik.1.log" beside "drovik.log"), replacing the one
/// before; whichever process moves it, every process follows to the new file, and one move
/// is never repeated by another process that also found the file full. The files are
/// owner-only (0600) and never opened through a symbolic link.
///
/// Logging never throws and never writes to the terminal. A file that cannot be moved aside
/// goes on growing, and a new file that cannot be opened leaves the lines in the one open;
/// either is noted once in the log itself.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  /// Opens `file`, creating it owner-only or narrowing a wider one; narrows its older file
  /// when this user may. Throws LogFileRefused when the file cannot be used.
  LogFileSink(std::filesystem::path file, std::uintmax_t max_bytes);
  ~LogFileSink() override;
  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;

  /// "dir/drovik.1.log" for "dir/drovik.log".
  static std::filesystem::path older_file_of(const std::filesystem::path& file);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  // Each line is written when it is logged: there is nothing to flush.
  void flush_() override {}

 private:
  std::uintmax_t follow_the_live_file();
  void make_room_for(std::uintmax_t size, std::uintmax_t line_bytes);
  void reopen();
  void adopt(int fd);
  void note(const std::string& text);

  std::filesystem::path file_;
  std::filesystem::path older_;
  // Both are looked up in the log's folder, held open: a line costs no walk of the path.
  std::string name_;
  std::string older_name_;
  std::uintmax_t max_bytes_;
  int folder_ = -1;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  // After a refused move the file is not moved again before it has grown by another
  // max_bytes_: a move is not tried at every line.
  std::uintmax_t next_move_at_ = 0;
  bool move_refusal_noted_ = false;
  bool reopen_refusal_noted_ = false;
};

}  // namespace drovik
