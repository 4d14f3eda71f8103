#include "steps/edit_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/text.h"
#include "base/utf8.h"

namespace drovik::edit_writer {
namespace fs = std::filesystem;
namespace {

// Directories whose files are never written or removed: git runs hooks from its own, and
// drovik keeps its configuration and summary store in its own.
constexpr std::string_view kGuardedDirectories[] = {".git", ".drovik"};

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = get_logger("edit_writer");
  return logger;
}

// A path for the log and the report: NUL characters spelt out so the line stays whole.
std::string shown(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return out;
}

std::string value_text(const Json* value) {
  if (value == nullptr || value->is_null()) return "null";
  if (value->is_string()) return shown(value->get_ref<const std::string&>());
  return value->dump(-1, ' ', true, Json::error_handler_t::replace);
}

// A path the model named, as a log line may hold it: every control character escaped.
std::string logged_value(const Json* value) {
  return value != nullptr && value->is_string() ? escape_controls(value->get_ref<const std::string&>())
                                                : value_text(value);
}

const Json* member(const Json& record, const char* key) {
  auto found = record.find(key);
  return found == record.end() ? nullptr : &*found;
}

constexpr std::string_view kNulReason = "the path holds a NUL character";
constexpr std::string_view kUndecodableReason = "an existing name differs from it only in bytes that are not UTF-8";

[[noreturn]] void throw_errno() { throw std::system_error(errno, std::generic_category()); }

// A descriptor, closed with its owner.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool holds_nul(const Json* filepath) {
  return filepath != nullptr && filepath->is_string() &&
         filepath->get_ref<const std::string&>().find('\0') != std::string::npos;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool inside_guarded_directory(const fs::path& relative) {
  for (const fs::path& component : relative)
    for (std::string_view guarded : kGuardedDirectories)
      if (equals_ignoring_case(component.native(), guarded)) return true;
  return false;
}

bool is_inside(const fs::path& candidate, const fs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c)
    if (c == candidate.end() || *c != *r) return false;
  return c != candidate.end();  // the root itself is no file of the project
}

// The path as a change set may give it: a non-empty relative text whose ".." stay
// inside the root. Gives the lexically normal relative path, or nothing.
std::optional<fs::path> usable_path(const Json* filepath) {
  if (filepath == nullptr || !filepath->is_string()) return std::nullopt;
  const std::string& text = filepath->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  fs::path path(text);
  if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) return std::nullopt;
  fs::path normal = path.lexically_normal();
  if (!normal.empty() && *normal.begin() == "..") return std::nullopt;
  return normal;
}

struct Refusal {
  std::string reason;
};

// A name as a model sees it: every byte that is not UTF-8 shown as U+FFFD, or left out.
std::string decoded_skeleton(std::string_view name) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text = replace_invalid_utf8(name), out;
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, kReplacement.size(), kReplacement) == 0) {
      at += kReplacement.size();
    } else {
      out += text[at++];
    }
  }
  return out;
}

// The names of each directory that are not UTF-8, as a model sees them, listed once per change
// set: a listing per new name made a change set of many new files in one directory quadratic.
class UndecodableNames {
 public:
  // Whether the missing entry `name` of `directory` can only mean an existing entry whose
  // name is not UTF-8: creating it would leave that one and make a second, different file.
  bool stand_for(const fs::path& directory, const std::string& name) {
    auto [listed, inserted] = skeletons_.try_emplace(directory.native());
    if (inserted) listed->second = list(directory);
    return listed->second.contains(decoded_skeleton(name));
  }

  // The writer has made or removed `relative`: a name on it that is not UTF-8 changes a listing.
  void touched(const fs::path& relative) {
    if (!is_valid_utf8(relative.native())) skeletons_.clear();
  }

 private:
  static std::set<std::string> list(const fs::path& directory) {
    std::set<std::string> found;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), &::closedir);
    if (!listing) return found;
    while (const dirent* entry = ::readdir(listing.get())) {
      std::string_view existing = entry->d_name;
      if (!is_valid_utf8(existing)) found.insert(decoded_skeleton(existing));
    }
    return found;
  }

  std::map<std::string, std::set<std::string>> skeletons_;
};

// Where a write or deletion of `relative` really lands, relative to the root, with every link
// on the way resolved, or why it may not happen. A deletion removes the last component
// itself, so a link there is not followed.
std::variant<fs::path, Refusal> locate(const fs::path& root, const fs::path& relative, Action action,
                                       UndecodableNames& undecodable) {
  if (relative.empty() || relative == "." || !relative.has_filename()) return Refusal{"the target is a directory"};
  if (inside_guarded_directory(relative)) return Refusal{"files inside .git/ and .drovik/ are never changed"};

  std::error_code error;
  fs::path real;
  if (action == Action::kWrite)
    real = fs::weakly_canonical(root / relative, error);
  else if (relative.has_parent_path())
    real = fs::weakly_canonical(root / relative.parent_path(), error) / relative.filename();
  else
    real = root / relative;
  if (error) return Refusal{"the path cannot be resolved: " + error.message()};
  if (!is_inside(real, root)) return Refusal{"the path leads outside the project"};
  const fs::path real_relative = real.lexically_relative(root);
  if (inside_guarded_directory(real_relative)) return Refusal{"files inside .git/ and .drovik/ are never changed"};

  // Every link that leads somewhere is resolved by now; one still on the path points nowhere,
  // and creating its target could reach outside the project.
  fs::path prefix = root;
  for (auto it = real_relative.begin(); it != real_relative.end(); ++it) {
    prefix /= *it;
    const bool last = std::next(it) == real_relative.end();
    struct stat info {};
    if (::lstat(prefix.c_str(), &info) != 0) {  // the rest is created
      if (errno == ENOENT && undecodable.stand_for(prefix.parent_path(), it->native()))
        return Refusal{std::string(kUndecodableReason)};
      break;
    }
    if (S_ISLNK(info.st_mode) && !(last && action == Action::kDelete))
      return Refusal{"a link on the path points nowhere"};
    if (last && action == Action::kWrite && S_ISDIR(info.st_mode)) return Refusal{"the target is a directory"};
  }
  return real_relative;
}

// Opens the directory `name` of `at`, never through a link. A directory the user may write
// but not list is opened as a handle only, which serves every call here but a sync.
int open_directory(int at, const char* name) {
  int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_errno();
  return fd;
}

// Opens the directory `relative` under the root one component at a time, making the missing
// ones when `create` is set. locate() looked at the path a moment ago; a directory swapped
// for a link since then fails here instead of leading out of the project.
Descriptor open_beneath(int root, const fs::path& relative, bool create) {
  Descriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) throw_errno();
  for (const fs::path& component : relative) {
    if (create && ::mkdirat(current.get(), component.c_str(), 0777) != 0 && errno != EEXIST) throw_errno();
    current.reset(open_directory(current.get(), component.c_str()));
  }
  return current;
}

std::string not_permitted(int code) {
  return "you may not write to this file (" + std::generic_category().message(code) + ")";
}

// Whether the system refused the user the change itself: the entry is skipped, not failed.
bool is_refusal(const std::system_error& failure) {
  return failure.code().category() == std::generic_category() &&
         (failure.code().value() == EACCES || failure.code().value() == EPERM);
}

// Why the user may not replace the file `name` of `directory`, if that is so. The rename that
// replaces it needs no permission on the file itself, so the system is asked as an open for
// writing would ask it.
std::optional<std::string> write_refusal(int directory, const std::string& name) {
  struct stat info {};
  if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno();
  }
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  // Non-blocking: a file turned into a pipe meanwhile must not wait for a reader.
  const int fd = ::openat(directory, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  const int code = errno;
  if (code == EACCES || code == EPERM || code == EROFS) return not_permitted(code);
  if (code == ETXTBSY) return std::nullopt;  // a running program: replaced, never written into
  throw_errno();
}

class Writer {
 public:
  Writer(const App& app, const fs::path& root, Descriptor root_directory)
      : app_(app), root_(root), root_directory_(std::move(root_directory)) {}

  WriteReport run(const Json& modified_files, const Json& deleted_files) {
    for (const Json& entry : modified_files) {
      stop_if_closing();
      write(entry);
    }
    for (const Json& entry : deleted_files) {
      stop_if_closing();
      remove(entry);
    }
    return std::move(report_);
  }

 private:
  // Ctrl+Q ends the change set between two entries, never inside one.
  void stop_if_closing() const {
    if (!app_.is_closing()) return;
    log()->info("Stopped after {} entries of the change set: the application is closing",
                report_.applied() + report_.problems.size());
    throw OperationCancelled();
  }

  void skip(Action action, std::string filepath, std::string reason) {
    report_.problems.push_back({action, false, std::move(filepath), std::move(reason)});
  }

  void require_mapping(const Json& entry, const char* list) {
    if (!entry.is_object())
      throw WriteError(std::string("The change set's ") + list + " holds an entry that is not a mapping",
                       std::move(report_));
  }

  void write(const Json& entry) {
    require_mapping(entry, "modified_files");
    const Json* filepath = member(entry, "filepath");
    const Json* contents = member(entry, "contents");
    // Before anything reads the path: normalising "a\0/../../b" would drop the NUL.
    if (holds_nul(filepath)) {
      const std::string path = shown(filepath->get_ref<const std::string&>());
      log()->warn("Skipping modification of {}: {}", logged_value(filepath), kNulReason);
      return skip(Action::kWrite, path, std::string(kNulReason));
    }
    std::optional<fs::path> relative = usable_path(filepath);
    if (!relative) {
      log()->warn("\nSkipping modification due to missing filepath: {}", logged_value(filepath));
      return skip(Action::kWrite, value_text(filepath), "no usable path inside the project");
    }
    const std::string path = shown(filepath->get_ref<const std::string&>());
    const std::string logged = logged_value(filepath);
    if (contents == nullptr || contents->is_null()) {
      log()->warn("Skipping modification for {} due to missing contents.", logged);
      return skip(Action::kWrite, path, "no contents");
    }
    const fs::path absolute = app_.project_root / filepath->get_ref<const std::string&>();
    auto located = locate(root_, *relative, Action::kWrite, undecodable_);
    if (auto* refusal = std::get_if<Refusal>(&located)) {
      log()->warn("Skipping modification of {}: {}", logged, escape_controls(refusal->reason));
      return skip(Action::kWrite, path, refusal->reason);
    }
    const fs::path& target = std::get<fs::path>(located);

    try {
      if (!contents->is_string()) throw std::invalid_argument("the contents are not text");
      const Descriptor directory = open_beneath(root_directory_.get(), target.parent_path(), /*create=*/true);
      const std::string name = target.filename().string();
      if (std::optional<std::string> refusal = write_refusal(directory.get(), name)) {
        log()->warn("Skipping modification of {}: {}", logged, *refusal);
        return skip(Action::kWrite, path, std::move(*refusal));
      }
      write_file_atomically_at(directory.get(), name, contents->get_ref<const std::string&>(),
                               FileAccess::kKeepExisting);
    } catch (const std::system_error& failure) {
      undecodable_.touched(target);
      // A file the user may open for writing can still be out of reach: its directory may not
      // be written, or it belongs to another user in a sticky directory. The write left the
      // file as it was, as for a file the user may not write.
      if (is_refusal(failure)) {
        std::string reason = not_permitted(failure.code().value());
        log()->warn("Skipping modification of {}: {}", logged, reason);
        return skip(Action::kWrite, path, std::move(reason));
      }
      fail(path, "Error writing to " + absolute.string() + ": " + failure.code().message(), failure.code().message());
    } catch (const std::exception& failure) {
      fail(path, "An unexpected error occurred while writing " + absolute.string() + ": " + failure.what(),
           failure.what());
    }
    undecodable_.touched(target);
    log()->info("Applied changes to: {}", logged);
    report_.written.push_back(path);
  }

  // Called inside the handler of the failure, which becomes the nested cause.
  [[noreturn]] void fail(const std::string& path, const std::string& message, const std::string& reason) {
    log()->error("{}", escape_controls(message));
    report_.problems.push_back({Action::kWrite, true, path, reason});
    std::throw_with_nested(WriteError(message, std::move(report_)));
  }

  void remove(const Json& entry) {
    require_mapping(entry, "deleted_files");
    const Json* filepath = member(entry, "filepath");
    if (holds_nul(filepath)) {
      const std::string path = shown(filepath->get_ref<const std::string&>());
      log()->warn("Skipping deletion of {}: {}", logged_value(filepath), kNulReason);
      return skip(Action::kDelete, path, std::string(kNulReason));
    }
    std::optional<fs::path> relative = usable_path(filepath);
    if (!relative) {
      log()->warn("Skipping deletion due to missing filepath in: {}",
                  entry.dump(-1, ' ', true, Json::error_handler_t::replace));
      return skip(Action::kDelete, value_text(filepath), "no usable path inside the project");
    }
    const std::string path = shown(filepath->get_ref<const std::string&>());
    const std::string logged = logged_value(filepath);
    const fs::path absolute = app_.project_root / filepath->get_ref<const std::string&>();
    auto located = locate(root_, *relative, Action::kDelete, undecodable_);
    if (auto* refusal = std::get_if<Refusal>(&located)) {
      log()->warn("Skipping deletion of {}: {}", logged, escape_controls(refusal->reason));
      return skip(Action::kDelete, path, refusal->reason);
    }
    const fs::path& target = std::get<fs::path>(located);

    // unlink removes files and links only: a directory, even an empty one, stays.
    int code = 0;
    try {
      const Descriptor directory = open_beneath(root_directory_.get(), target.parent_path(), /*create=*/false);
      if (::unlinkat(directory.get(), target.filename().c_str(), 0) != 0) throw_errno();
    } catch (const std::system_error& failure) {
      code = failure.code().value();
    }
    if (code != 0) {
      const std::string reason = std::generic_category().message(code);
      if (code == ENOENT) {
        log()->warn("File not found for deletion: {}", escape_controls(absolute.string()));
        return skip(Action::kDelete, path, "the file does not exist");
      }
      log()->error("Error deleting {}: {}", escape_controls(absolute.string()), reason);
      report_.problems.push_back({Action::kDelete, true, path, reason});
      return;
    }
    undecodable_.touched(target);
    log()->info("Deleted file: {}", logged);
    report_.deleted.push_back(path);
  }

  const App& app_;
  const fs::path root_;
  const Descriptor root_directory_;
  UndecodableNames undecodable_;
  WriteReport report_;
};

const Json& list_of(const Json& deltas, const char* key) {
  static const Json kNone = Json::array();
  const Json* list = member(deltas, key);
  if (list == nullptr || list->is_null()) return kNone;
  if (!list->is_array()) throw WriteError(std::string("The change set's ") + key + " is not a list", {});
  return *list;
}

}  // namespace

std::string describe(const Problem& problem) {
  const bool write = problem.action == Action::kWrite;
  const char* lead = problem.failed ? (write ? "Could not write " : "Could not delete ")
                                    : (write ? "Skipped writing " : "Skipped deleting ");
  return lead + (problem.filepath.empty() ? std::string("an entry without a path") : problem.filepath) + ": " +
         problem.reason;
}

WriteReport edit_writer(const App& app) {
  if (!app.issue) throw WriteError("There is no goal whose changes could be applied", {});
  const Json* deltas = app.issue->deltas ? &*app.issue->deltas : nullptr;
  if (deltas == nullptr || deltas->is_null()) return {};
  if (!deltas->is_object()) throw WriteError("The change set is not a mapping", {});
  const Json& modified_files = list_of(*deltas, "modified_files");
  const Json& deleted_files = list_of(*deltas, "deleted_files");

  std::error_code error;
  const fs::path root = fs::weakly_canonical(fs::absolute(app.project_root), error);
  if (error)
    throw WriteError("Cannot resolve the project root " + app.project_root.string() + ": " + error.message(), {});
  Descriptor root_directory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_directory.get() < 0)
    throw WriteError("Cannot open the project root " + root.string() + ": " + std::generic_category().message(errno),
                     {});
  return Writer(app, root, std::move(root_directory)).run(modified_files, deleted_files);
}

}  // namespace drovik::edit_writer
