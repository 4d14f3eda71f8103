#include "steps/edit_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/logger.h"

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

const Json* member(const Json& record, const char* key) {
  auto found = record.find(key);
  return found == record.end() ? nullptr : &*found;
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

// Where a write or deletion of `relative` really lands, with every link on the way resolved,
// or why it may not happen. A deletion removes the last component itself, so a link there is
// not followed.
std::variant<fs::path, Refusal> locate(const fs::path& root, const fs::path& relative, Action action) {
  const std::string& text = relative.native();
  if (text.find('\0') != std::string::npos) return Refusal{"the path holds a NUL character"};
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
    if (::lstat(prefix.c_str(), &info) != 0) break;  // the rest is created
    if (S_ISLNK(info.st_mode) && !(last && action == Action::kDelete))
      return Refusal{"a link on the path points nowhere"};
    if (last && action == Action::kWrite && S_ISDIR(info.st_mode)) return Refusal{"the target is a directory"};
  }
  return real;
}

class Writer {
 public:
  Writer(const App& app, const fs::path& root) : app_(app), root_(root) {}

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
    std::optional<fs::path> relative = usable_path(filepath);
    if (!relative) {
      log()->warn("\nSkipping modification due to missing filepath: {}", value_text(filepath));
      return skip(Action::kWrite, value_text(filepath), "no usable path inside the project");
    }
    const std::string path = shown(filepath->get_ref<const std::string&>());
    if (contents == nullptr || contents->is_null()) {
      log()->warn("Skipping modification for {} due to missing contents.", path);
      return skip(Action::kWrite, path, "no contents");
    }
    const fs::path absolute = app_.project_root / filepath->get_ref<const std::string&>();
    auto located = locate(root_, *relative, Action::kWrite);
    if (auto* refusal = std::get_if<Refusal>(&located)) {
      log()->warn("Skipping modification of {}: {}", path, refusal->reason);
      return skip(Action::kWrite, path, refusal->reason);
    }
    const fs::path& real = std::get<fs::path>(located);

    try {
      if (!contents->is_string()) throw std::invalid_argument("the contents are not text");
      std::error_code error;
      fs::create_directories(real.parent_path(), error);
      if (error) throw std::system_error(error);
      write_file_atomically(real, contents->get_ref<const std::string&>(), FileAccess::kKeepExisting);
    } catch (const std::system_error& failure) {
      fail(path, "Error writing to " + absolute.string() + ": " + failure.code().message(), failure.code().message());
    } catch (const std::exception& failure) {
      fail(path, "An unexpected error occurred while writing " + absolute.string() + ": " + failure.what(),
           failure.what());
    }
    log()->info("Applied changes to: {}", path);
    report_.written.push_back(path);
  }

  // Called inside the handler of the failure, which becomes the nested cause.
  [[noreturn]] void fail(const std::string& path, const std::string& message, const std::string& reason) {
    log()->error("{}", message);
    report_.problems.push_back({Action::kWrite, true, path, reason});
    std::throw_with_nested(WriteError(message, std::move(report_)));
  }

  void remove(const Json& entry) {
    require_mapping(entry, "deleted_files");
    const Json* filepath = member(entry, "filepath");
    std::optional<fs::path> relative = usable_path(filepath);
    if (!relative) {
      log()->warn("Skipping deletion due to missing filepath in: {}",
                  entry.dump(-1, ' ', true, Json::error_handler_t::replace));
      return skip(Action::kDelete, value_text(filepath), "no usable path inside the project");
    }
    const std::string path = shown(filepath->get_ref<const std::string&>());
    const fs::path absolute = app_.project_root / filepath->get_ref<const std::string&>();
    auto located = locate(root_, *relative, Action::kDelete);
    if (auto* refusal = std::get_if<Refusal>(&located)) {
      log()->warn("Skipping deletion of {}: {}", path, refusal->reason);
      return skip(Action::kDelete, path, refusal->reason);
    }
    const fs::path& real = std::get<fs::path>(located);

    // unlink removes files and links only: a directory, even an empty one, stays.
    if (::unlink(real.c_str()) != 0) {
      const int code = errno;
      const std::string reason = std::strerror(code);
      if (code == ENOENT) {
        log()->warn("File not found for deletion: {}", absolute.string());
        return skip(Action::kDelete, path, "the file does not exist");
      }
      log()->error("Error deleting {}: {}", absolute.string(), reason);
      report_.problems.push_back({Action::kDelete, true, path, reason});
      return;
    }
    log()->info("Deleted file: {}", path);
    report_.deleted.push_back(path);
  }

  const App& app_;
  const fs::path root_;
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
  if (!app.issue.is_object()) throw WriteError("There is no goal whose changes could be applied", {});
  const Json* deltas = member(app.issue, "deltas");
  if (deltas == nullptr || deltas->is_null()) return {};
  if (!deltas->is_object()) throw WriteError("The change set is not a mapping", {});
  const Json& modified_files = list_of(*deltas, "modified_files");
  const Json& deleted_files = list_of(*deltas, "deleted_files");

  std::error_code error;
  const fs::path root = fs::weakly_canonical(fs::absolute(app.project_root), error);
  if (error)
    throw WriteError("Cannot resolve the project root " + app.project_root.string() + ": " + error.message(), {});
  return Writer(app, root).run(modified_files, deleted_files);
}

}  // namespace drovik::edit_writer
