#include "base/logger.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "base/env.h"
#include "permissions.h"
#include "temp_dir.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using testing::run_without_permission_override;
using testing::TempDir;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned permissions_of(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

void log_into(const fs::path& file) {
  Settings s = read_settings_from_environment();
  s.LOG_FILE = file.string();
  replace_settings_for_testing(s);
}

// What the process writes to its standard error while the object lives.
class StandardErrorCapture {
 public:
  explicit StandardErrorCapture(const fs::path& file) : file_(file), saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StandardErrorCapture() { restore(); }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

  std::string text() {
    restore();
    return read_text(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  fs::path file_;
  int saved_;
};

// A process of its own that logs into the log the settings name, as a second drovik would.
// Each "b" the test sends asks for one batch of lines "<name> <index> <payload>", indices
// counting up from 0, and one byte back says the batch is written; "q" ends the process.
class LoggingProcess {
 public:
  LoggingProcess(const std::string& name, std::size_t payload_bytes, int lines_per_batch) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[0]);
      ::_exit(serve(ends[1], name, std::string(payload_bytes, name == "first" ? 'x' : 'y'), lines_per_batch));
    }
    ::close(ends[1]);
    channel_ = ends[0];
  }
  ~LoggingProcess() { finish(); }
  LoggingProcess(const LoggingProcess&) = delete;
  LoggingProcess& operator=(const LoggingProcess&) = delete;

  /// Asks for one batch and waits until it is written; false when the process is gone.
  bool log_batch() {
    char order = 'b';
    if (::send(channel_, &order, 1, MSG_NOSIGNAL) != 1) return false;
    pollfd answer{channel_, POLLIN, 0};
    constexpr int kHangGuardMs = 120'000;
    return ::poll(&answer, 1, kHangGuardMs) == 1 && ::recv(channel_, &order, 1, 0) == 1;
  }

  /// Ends the process as a normal exit would (its lines flushed); true when it ended cleanly.
  bool finish() {
    if (pid_ <= 0) return exited_cleanly_;
    // An order, not the end of the channel: a process forked later holds a copy of this end.
    const char order = 'q';
    ::send(channel_, &order, 1, MSG_NOSIGNAL);
    ::close(channel_);
    int status = 0;
    exited_cleanly_ = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return exited_cleanly_;
  }

 private:
  static int serve(int channel, const std::string& name, const std::string& payload, int lines_per_batch) {
    try {
      setup_logging("info");
      auto logger = get_logger(name);
      int next = 0;
      char order = 0;
      while (::recv(channel, &order, 1, 0) == 1 && order != 'q') {
        for (int i = 0; i < lines_per_batch; ++i) logger->info("{} {} {}", name, next++, payload);
        if (::send(channel, &order, 1, MSG_NOSIGNAL) != 1) return 1;
      }
      logger->flush();
      return 0;
    } catch (const std::exception&) {
      return 1;
    }
  }

  pid_t pid_ = -1;
  int channel_ = -1;
  bool exited_cleanly_ = false;
};

// The lines of a log's files, by the logger that wrote them, and every line that is not one
// whole line of the two LoggingProcess payloads.
struct KeptLines {
  std::map<std::string, std::vector<int>> indices;
  std::vector<std::string> broken;

  std::vector<int> of(const std::string& name) const {
    auto found = indices.find(name);
    return found == indices.end() ? std::vector<int>{} : found->second;
  }
};

KeptLines kept_lines(const std::vector<fs::path>& files, std::size_t first_payload, std::size_t second_payload) {
  static const std::regex whole(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} info (first|second) \[\d+\] (first|second) (\d+) ([xy]+))");
  KeptLines kept;
  for (const fs::path& file : files) {
    std::istringstream text(read_text(file));
    std::string line;
    std::smatch parts;
    while (std::getline(text, line)) {
      const bool ok =
          std::regex_match(line, parts, whole) && parts[1] == parts[2] &&
          parts[4].str() == (parts[1] == "first" ? std::string(first_payload, 'x') : std::string(second_payload, 'y'));
      if (ok)
        kept.indices[parts[1]].push_back(std::stoi(parts[3]));
      else
        kept.broken.push_back(line.substr(0, 200));
    }
  }
  for (auto& [name, list] : kept.indices) std::sort(list.begin(), list.end());
  return kept;
}

std::vector<int> count_up(int from, int to_excluded) {
  std::vector<int> numbers;
  for (int i = from; i < to_excluded; ++i) numbers.push_back(i);
  return numbers;
}

// The log holds goal texts, file paths and error texts, so no one else may read it: a new
// file, and one that was left readable by others before.
TEST(Logging, TheLogFileIsOwnerOnly) {
  TempDir dir;
  const ::mode_t old_mask = ::umask(022);
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "an older readable file" : "a new file");
    const fs::path file = dir.path() / (existed ? "old.log" : "logs/new.log");
    if (existed) {
      dir.write("old.log", "earlier line\n");
      fs::permissions(file, fs::perms(0644));
    }
    Settings s = read_settings_from_environment();
    s.LOG_FILE = file.string();
    replace_settings_for_testing(s);
    setup_logging("info");
    get_logger("logger_test")->warn("a line");
    EXPECT_EQ(permissions_of(file), 0600u);
    const std::string text = read_text(file);
    EXPECT_NE(text.find("a line"), std::string::npos);
    if (existed) {
      EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << "appended to, never truncated";
    }
  }
  ::umask(old_mask);
}

// The start-up error names the log and the setting that moves it, whatever stands in the way.
TEST(Logging, AnUnusableLogFileIsAnErrorNamingItAndItsSetting) {
  TempDir dir;
  fs::create_directory(dir.path() / "a-directory");
  dir.write("a-file", "");
  ASSERT_EQ(::mkfifo((dir.path() / "a-pipe").c_str(), 0600), 0);
  struct Case {
    std::string name;
    fs::path file;
    std::string reason;
  };
  const Case cases[] = {
      {"a directory", dir.path() / "a-directory", "Is a directory"},
      // Planted in a shared directory, a pipe that nobody reads would hold the start forever.
      {"a pipe", dir.path() / "a-pipe", "it is not a regular file"},
      // As a read-only home would: the log's folder cannot be made (also when run as root).
      {"a folder that cannot be made", dir.path() / "a-file" / "state" / "drovik.log", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = read_settings_from_environment();
    s.LOG_FILE = c.file.string();
    replace_settings_for_testing(s);
    try {
      setup_logging("info");
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "cannot create the process log " + c.file.string() + ": " + c.reason +
                                               " (set DROVIK_LOG_FILE to put it elsewhere)");
    }
  }
}

// A page or a flood of failures may log without end: the log is bounded by one older file,
// and a file opened after a move is as private as the first.
TEST(Logging, TheLogIsRotatedIntoOneOlderOwnerOnlyFile) {
  TempDir dir;
  const ::mode_t old_mask = ::umask(022);
  const fs::path file = dir.path() / "drovik.log";
  const fs::path older = dir.path() / "drovik.1.log";
  dir.write("drovik.1.log", "left readable by an earlier version\n");
  fs::permissions(older, fs::perms(0644));
  Settings s = read_settings_from_environment();
  s.LOG_FILE = file.string();
  replace_settings_for_testing(s);
  setup_logging("info");
  EXPECT_EQ(permissions_of(older), 0600u);
  auto logger = get_logger("logger_test");
  const std::string line(1000, 'x');
  // Twelve megabytes: past the limit twice over.
  for (int i = 0; i < 12 * 1024; ++i) logger->info("{} {}", i, line);
  logger->flush();
  ::umask(old_mask);
  ASSERT_TRUE(fs::exists(older));
  EXPECT_EQ(permissions_of(file), 0600u);
  EXPECT_EQ(permissions_of(older), 0600u);
  EXPECT_LE(fs::file_size(file), 5u * 1024 * 1024);
  EXPECT_LE(fs::file_size(older), 5u * 1024 * 1024);
  EXPECT_NE(read_text(file).find(std::to_string(12 * 1024 - 1) + " xxx"), std::string::npos) << "the latest lines";
  EXPECT_EQ(read_text(older).find("left readable"), std::string::npos) << "the older file replaced";
}

// Two projects open at once share the default log. One logs 2 MB, or a flood of 12 MB that
// moves the log aside twice; the other a line now and then meanwhile, and on after the first
// has ended. Within the bound of the log and its older file, every line of both is kept whole.
TEST(Logging, TwoProcessesSharingTheLogKeepEveryLineWhole) {
  constexpr std::size_t kFirstPayload = 1000, kSecondPayload = 40;
  constexpr int kFirstLinesPerBatch = 64;  // 64 kB
  constexpr int kSecondLinesAfter = 20;
  for (const int first_megabytes : {2, 12}) {
    SCOPED_TRACE(std::to_string(first_megabytes) + " MB from the first");
    TempDir dir;
    const fs::path file = dir.path() / "drovik.log";
    const fs::path older = dir.path() / "drovik.1.log";
    log_into(file);
    const int first_batches = first_megabytes * 1024 / kFirstLinesPerBatch;
    // The second logs two lines after each of the first's batches in its last 5.6 MB at
    // most, the part that the bound keeps.
    const int quiet_batches = std::max(0, first_batches - 90);
    const int second_lines_while_first_runs = 2 * (first_batches - quiet_batches);
    LoggingProcess first("first", kFirstPayload, kFirstLinesPerBatch);
    LoggingProcess second("second", kSecondPayload, 1);
    for (int batch = 0; batch < first_batches; ++batch) {
      ASSERT_TRUE(first.log_batch());
      if (batch < quiet_batches) continue;
      ASSERT_TRUE(second.log_batch());
      ASSERT_TRUE(second.log_batch());
    }
    ASSERT_TRUE(first.finish());
    for (int i = 0; i < kSecondLinesAfter; ++i) ASSERT_TRUE(second.log_batch());
    ASSERT_TRUE(second.finish());

    EXPECT_EQ(fs::exists(older), first_megabytes > 5) << "the flood moved the log aside";
    EXPECT_LE(fs::file_size(file), 5u * 1024 * 1024);
    if (fs::exists(older)) {
      EXPECT_LE(fs::file_size(older), 5u * 1024 * 1024);
    }
    const KeptLines kept = kept_lines({older, file}, kFirstPayload, kSecondPayload);
    EXPECT_TRUE(kept.broken.empty()) << kept.broken.size() << " lines not whole, the first: " << kept.broken.front()
                                     << " (" << kept.broken.front().size() << " bytes)";
    const std::vector<int> second_lines = kept.of("second");
    const int second_total = second_lines_while_first_runs + kSecondLinesAfter;
    EXPECT_EQ(second_lines, count_up(0, second_total))
        << "kept " << second_lines.size() << " of the second's " << second_total << " lines";
    // The first's lines run without a gap up to its last one, and reach back 5 MB at least.
    const std::vector<int> first_lines = kept.of("first");
    ASSERT_FALSE(first_lines.empty());
    EXPECT_EQ(first_lines, count_up(first_lines.front(), first_batches * kFirstLinesPerBatch));
    EXPECT_GE(first_lines.size(), std::min(first_batches * kFirstLinesPerBatch, 5 * 1000));
  }
}

// Whether a process waits for the lock on the file `inode` (the kernel lists each waiter).
bool someone_waits_for_lock_on(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string on_inode = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(on_inode) != std::string::npos) return true;
  return false;
}

// Two processes find the log full at once: the one that waited for the lock while the other
// moved the file follows to the new file. Moving that aside too would replace the full older
// file with a nearly empty one.
TEST(Logging, AProcessThatFindsTheLogMovedWhileItWaitedFollowsInsteadOfMovingAgain) {
  if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "the kernel does not list its locks";
  TempDir dir;
  const fs::path file = dir.path() / "drovik.log";
  const fs::path older = dir.path() / "drovik.1.log";
  log_into(file);
  setup_logging("info");
  auto logger = get_logger("logger_test");
  {
    // Full but for a few bytes, as the other process left it.
    std::ofstream filler(file, std::ios::binary | std::ios::app);
    const std::size_t room = 5u * 1024 * 1024 - 10 - fs::file_size(file);
    for (std::size_t line = 0; line < room / 100; ++line) filler << std::string(99, 'f') << '\n';
    filler << std::string(room % 100, 'f');
  }
  const std::uintmax_t full_size = fs::file_size(file);
  const int other = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  struct stat moved {};
  ASSERT_EQ(::fstat(other, &moved), 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  std::thread waiting([&] { logger->info("the line after the move"); });
  const auto hang_guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  bool waits = false;
  while (!(waits = someone_waits_for_lock_on(moved.st_ino)) && std::chrono::steady_clock::now() < hang_guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!waits) {
    ::close(other);
    waiting.join();
    FAIL() << "the line was logged without waiting for the lock";
  }
  // The other process moves the file and opens its successor, then lets go.
  fs::rename(file, older);
  dir.write("drovik.log", "the other process's line\n");
  fs::permissions(file, fs::perms(0600));
  ::flock(other, LOCK_UN);
  ::close(other);
  waiting.join();
  EXPECT_EQ(fs::file_size(older), full_size) << "the full file is the older one";
  const std::string text = read_text(file);
  EXPECT_EQ(text.rfind("the other process's line\n", 0), 0u) << text;
  EXPECT_NE(text.find("the line after the move"), std::string::npos) << text;
}

// A log in a directory where it cannot be moved aside (as when another user made it) is
// neither emptied nor the cause of text on the terminal under the full screen: it keeps every
// line, past the bound, and says once why it grows.
TEST(Logging, ALogThatCannotBeMovedAsideKeepsEveryLineAndSaysSoOnce) {
  TempDir dir;
  const fs::path folder = dir.path() / "logs";
  const fs::path file = folder / "drovik.log";
  dir.write("logs/drovik.log", "");
  fs::permissions(file, fs::perms(0600));
  const fs::path locked = dir.write("locked", "");
  fs::permissions(locked, fs::perms::owner_read);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  log_into(file);
  constexpr int kLines = 12 * 1024;  // 12 MB
  StandardErrorCapture terminal(dir.path() / "stderr.txt");
  const bool enforced = run_without_permission_override(locked, O_WRONLY, [&] {
    setup_logging("info");
    auto logger = get_logger("first");
    for (int i = 0; i < kLines; ++i) logger->info("first {} {}", i, std::string(1000, 'x'));
    logger->flush();
  });
  const std::string written_to_terminal = terminal.text();
  fs::permissions(folder, fs::perms::owner_all);
  if (!enforced) GTEST_SKIP() << "file modes are not enforced for this process";
  EXPECT_EQ(written_to_terminal, "");
  EXPECT_FALSE(fs::exists(folder / "drovik.1.log"));
  std::vector<std::string> notes;
  std::istringstream text(read_text(file));
  for (std::string line; std::getline(text, line);)
    if (line.find(" first ") == std::string::npos) notes.push_back(line);
  ASSERT_EQ(notes.size(), 1u) << "one note of why the log grows";
  EXPECT_NE(notes[0].find(" warning "), std::string::npos) << notes[0];
  EXPECT_NE(notes[0].find("cannot move the log to " + (folder / "drovik.1.log").string() + ": Permission denied"),
            std::string::npos)
      << notes[0];
  const KeptLines kept = kept_lines({file}, 1000, 0);
  EXPECT_EQ(kept.of("first"), count_up(0, kLines));
}

// A line that cannot be formatted is noted in the log, never printed on the terminal.
TEST(Logging, ALineThatCannotBeFormattedIsNotedInTheLog) {
  TempDir dir;
  const fs::path file = dir.path() / "drovik.log";
  log_into(file);
  setup_logging("info");
  {
    StandardErrorCapture terminal(dir.path() / "stderr.txt");
    get_logger("logger_test")->info(fmt::runtime("{} and {}"), 1);
    EXPECT_EQ(terminal.text(), "");
  }
  const std::string text = read_text(file);
  EXPECT_NE(text.find(" warning "), std::string::npos) << text;
  EXPECT_NE(text.find("a line could not be logged: argument not found"), std::string::npos) << text;
}

// An older file that another user left (one run as root) is not needed to start, and the
// first move of the log replaces it with one of this user's own.
TEST(Logging, AnOlderFileOfAnotherUserDoesNotStopTheStart) {
  TempDir dir;
  const fs::path file = dir.path() / "drovik.log";
  const fs::path older = dir.write("drovik.1.log", "another user's line\n");
  fs::permissions(older, fs::perms(0600));
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(older.c_str(), kNobody, kNobody), 0);
  log_into(file);
  std::string first_text;
  const bool enforced = run_without_permission_override(older, O_WRONLY, [&] {
    EXPECT_NO_THROW(setup_logging("info"));
    auto logger = get_logger("logger_test");
    logger->info("started beside another user's older file");
    logger->flush();
    first_text = read_text(file);
    for (int i = 0; i < 6 * 1024; ++i) logger->info("{} {}", i, std::string(1000, 'x'));
    logger->flush();
  });
  if (!enforced) GTEST_SKIP() << "file modes are not enforced for this process";
  EXPECT_NE(first_text.find("started beside another user's older file"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(older.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::getuid()) << "replaced by this user's own";
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(read_text(older).find("started beside another user's older file"), std::string::npos);
}

// A link planted in a shared directory in place of the log or its older file never lets the
// log write into, narrow or replace the file it points to.
TEST(Logging, ALinkInPlaceOfALogFileIsNeverFollowed) {
  struct Case {
    std::string name;
    std::string link;
    bool before_start;
    bool refused;
  };
  const Case cases[] = {
      {"the log is a link", "drovik.log", true, true},
      {"the older file is a link", "drovik.1.log", true, false},
      {"the log is replaced by a link while running", "drovik.log", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "drovik.log";
    const fs::path target = dir.write("someone-elses.txt", "someone else's text\n");
    fs::permissions(target, fs::perms(0644));
    if (c.before_start) fs::create_symlink(target, dir.path() / c.link);
    log_into(file);
    try {
      setup_logging("info");
      EXPECT_FALSE(c.refused) << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_TRUE(c.refused) << error.what();
      EXPECT_EQ(std::string(error.what()), "cannot create the process log " + file.string() +
                                               ": it is a symbolic link, which the log does not follow"
                                               " (set DROVIK_LOG_FILE to put it elsewhere)");
    }
    if (!c.refused) {
      auto logger = get_logger("logger_test");
      logger->info("a line before");
      if (!c.before_start) {
        fs::remove(file);
        fs::create_symlink(target, file);
      }
      // Enough to move the log aside once.
      for (int i = 0; i < 6 * 1024; ++i) logger->info("{} {}", i, std::string(1000, 'x'));
      logger->flush();
    }
    EXPECT_EQ(read_text(target), "someone else's text\n");
    EXPECT_EQ(permissions_of(target), 0644u);
  }
}

}  // namespace
}  // namespace drovik
