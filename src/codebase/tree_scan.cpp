#include "codebase/tree_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/app.h"
#include "base/cancelled.h"
#include "base/logger.h"
#include "base/patterns.h"
#include "base/project_config.h"
#include "base/text.h"
#include "base/tree.h"
#include "base/work_pool.h"
#include "codebase/mime_type.h"
#include "codebase/name_order.h"
#include "llm/tokens.h"

namespace drovik {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = get_logger("tree_scan");
  return log;
}

/// What the project configuration says about which entries are kept.
struct Admission {
  bool filter_extensions = false;
  std::unordered_set<std::string> extensions;
  PatternSet ignore;

  bool admits_extension(std::string_view name) const {
    return !filter_extensions || extensions.count(std::string(file_extension(name))) != 0;
  }
};

const Json* list_setting(const Json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return nullptr;
  if (!it->is_array()) {
    throw std::runtime_error(std::string("the project configuration's \"") + key + "\" is not a list");
  }
  return &*it;
}

Admission read_admission(const Json& config) {
  if (!config.is_object()) throw std::runtime_error("the project configuration is not a mapping");
  Admission admission;
  if (const Json* extensions = list_setting(config, "extensions")) {
    // An entry that is not a text matches no extension, but still makes the list non-empty.
    admission.filter_extensions = !extensions->empty();
    for (const Json& e : *extensions) {
      if (e.is_string()) admission.extensions.insert(e.get<std::string>());
    }
  }
  if (const Json* ignore = list_setting(config, "ignore")) admission.ignore = PatternSet(*ignore);
  return admission;
}

struct FileSlot {
  std::string name;
  std::size_t index;  // into the scan's list of kept files
};

struct Directory {
  std::string name;
  std::vector<FileSlot> files;
  std::vector<Directory> directories;
};

struct Listed {
  std::string name;
  unsigned char type;
};

std::string join(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

std::chrono::nanoseconds since_epoch(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

/// A file system the scan listed a directory of: that directory's path, and the latest
/// change time of its listed directories.
struct FileSystemSeen {
  std::string directory;
  timespec latest_change;
};

/// The change time that the file system holding `directory` (on `device`) gives a file made
/// now, from a file made for a moment: one without a name where the file system allows it,
/// else a named one in the project's own folder (a network file system). Nothing when
/// neither can be made.
std::optional<std::chrono::system_clock::time_point> read_file_system_clock(const std::string& directory,
                                                                            dev_t device) {
  auto change_time = [](int fd) -> std::optional<std::chrono::system_clock::time_point> {
    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0;
    ::close(fd);
    if (!known) return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch(info.st_ctim)));
  };
  int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) return change_time(fd);
  const std::string own_folder = join(directory, ".drovik");
  struct stat folder {};
  if (::stat(own_folder.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_dev != device)
    return std::nullopt;
  std::string name = own_folder + "/.clock-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ::unlink(name.c_str());
  return change_time(fd);
}

bool ascii_only(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

/// Sorts by a key computed once per element; stable, so equal keys keep their order.
template <typename T, typename KeyOf>
void stable_sort_by_key(std::vector<T>& items, KeyOf key_of) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(key_of(items[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (auto& [key, i] : keys) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

/// Walks the directories and decides which files are kept. It reads names and directory
/// metadata only; the files themselves are examined afterwards, many at a time.
class Walker {
 public:
  Walker(Admission admission, std::stop_token stop) : admission_(std::move(admission)), stop_(std::move(stop)) {}

  std::optional<Directory> scan(const std::string& path, const std::string& relative, std::string name) {
    if (stop_.stop_requested()) throw OperationCancelled{};
    DIR* handle = ::opendir(path.c_str());
    if (!handle) {
      warn_unlistable(path, errno);
      return std::nullopt;
    }
    struct stat self {};
    if (::fstat(::dirfd(handle), &self) == 0) {
      std::pair<dev_t, ino_t> identity{self.st_dev, self.st_ino};
      if (std::find(ancestors_.begin(), ancestors_.end(), identity) != ancestors_.end()) {
        ::closedir(handle);
        logger()->warn("Not scanning {}: it leads back to a directory that holds it", escape_controls(path));
        return std::nullopt;
      }
      ancestors_.push_back(identity);
      note_file_system(self, path);
    } else {
      ancestors_.emplace_back(0, 0);  // keeps the pop below balanced
    }
    std::optional<Directory> result = scan_open(handle, path, relative, std::move(name));
    ancestors_.pop_back();
    return result;
  }

  std::vector<std::string> kept;                           // full paths of the kept files, in walking order
  std::vector<unsigned char> kept_types;                   // their directory-entry types
  std::unordered_map<dev_t, FileSystemSeen> file_systems;  // those of the listed directories

 private:
  void note_file_system(const struct stat& directory, const std::string& path) {
    auto [seen, first] = file_systems.try_emplace(directory.st_dev, FileSystemSeen{path, directory.st_ctim});
    if (!first && since_epoch(directory.st_ctim) > since_epoch(seen->second.latest_change))
      seen->second.latest_change = directory.st_ctim;
  }

  void warn_unlistable(const std::string& path, int error) {
    logger()->warn("Could not list directory {}: {}", escape_controls(path), std::strerror(error));
  }

  std::optional<Directory> scan_open(DIR* handle, const std::string& path, const std::string& relative,
                                     std::string name) {
    std::vector<Listed> entries;
    errno = 0;
    while (dirent* entry = ::readdir(handle)) {
      const char* n = entry->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      entries.push_back({n, entry->d_type});
      errno = 0;
    }
    int read_error = errno;
    ::closedir(handle);
    if (read_error != 0) {
      warn_unlistable(path, read_error);
      return std::nullopt;
    }
    // Plain code-point order; for ASCII names that is byte order already.
    if (std::all_of(entries.begin(), entries.end(), [](const Listed& e) { return ascii_only(e.name); })) {
      std::sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
    } else {
      stable_sort_by_key(entries, [](const Listed& e) { return code_point_key(e.name); });
    }

    Directory directory{std::move(name), {}, {}};
    for (Listed& entry : entries) {
      std::string child_path = join(path, entry.name);
      std::string child_relative = relative.empty() ? entry.name : relative + "/" + entry.name;
      const bool is_subdirectory = is_directory(child_path, entry.type);
      if (admission_.ignore.match(child_relative, is_subdirectory)) continue;
      if (is_subdirectory) {
        if (auto child = scan(child_path, child_relative, entry.name))
          directory.directories.push_back(std::move(*child));
        continue;
      }
      if (!admission_.admits_extension(entry.name)) continue;
      directory.files.push_back({std::move(entry.name), kept.size()});
      kept.push_back(std::move(child_path));
      kept_types.push_back(entry.type);
    }
    if (directory.files.empty() && directory.directories.empty()) return std::nullopt;
    auto by_lower_name = [](const auto& item) { return lower_case_key(item.name); };
    stable_sort_by_key(directory.files, by_lower_name);
    stable_sort_by_key(directory.directories, by_lower_name);
    return directory;
  }

  /// Follows symbolic links, as a link to a directory is scanned as a directory.
  static bool is_directory(const std::string& path, unsigned char type) {
    if (type == DT_DIR) return true;
    if (type != DT_LNK && type != DT_UNKNOWN) return false;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }

  Admission admission_;
  std::stop_token stop_;
  std::vector<std::pair<dev_t, ino_t>> ancestors_;
};

struct FileFacts {
  std::vector<std::string> mime;
  std::vector<std::size_t> tokens;
};

/// What `file -L` reads of a file, as far as a stat tells: two stats that agree on all of it
/// leave it nothing new to read.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  mode_t mode;
  off_t size;
  timespec modified;
  timespec changed;

  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && mode == other.mode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& id) const {
    std::size_t h = std::hash<ino_t>()(id.inode);
    for (long long part : {static_cast<long long>(id.device), static_cast<long long>(id.size),
                           static_cast<long long>(id.changed.tv_sec), static_cast<long long>(id.changed.tv_nsec)})
      h = h * 1000003u ^ std::hash<long long>()(part);
    return h;
  }
};

using MimeAnswers = std::unordered_map<FileIdentity, std::string, FileIdentityHash>;

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, info.st_mode, info.st_size, info.st_mtim, info.st_ctim};
}

/// The time each file system holding kept files had reached when the scan began, by
/// its own clock: the reference against which its files' times tell whether they settled.
using FileSystemTimes = std::unordered_map<dev_t, std::chrono::nanoseconds>;

FileSystemTimes file_system_times(const std::unordered_map<dev_t, FileSystemSeen>& seen, const ScanOptions& options) {
  FileSystemTimes times;
  for (const auto& [device, file_system] : seen) {
    // Any change time the file system gave is a moment it has reached, so a directory's
    // stands in where nothing can be made there (a read-only project).
    std::chrono::nanoseconds now = since_epoch(file_system.latest_change);
    const std::optional<std::chrono::system_clock::time_point> clock =
        options.file_system_clock ? options.file_system_clock(file_system.directory)
                                  : read_file_system_clock(file_system.directory, device);
    if (clock) now = std::max(now, std::chrono::duration_cast<std::chrono::nanoseconds>(clock->time_since_epoch()));
    times.emplace(device, now);
  }
  return times;
}

/// True when the file's times lie more than `settle_time` before its file system's time at
/// the scan's start; never for a file system whose time is unknown.
bool settled_before(const FileIdentity& id, const FileSystemTimes& times, std::chrono::nanoseconds settle_time) {
  auto time = times.find(id.device);
  if (time == times.end()) return false;
  const auto limit = time->second - settle_time;
  return since_epoch(id.modified) < limit && since_epoch(id.changed) < limit;
}

/// The answers of `file` from the latest scan, by the identity of the file each was for.
class MimeMemo {
 public:
  std::optional<std::string> find(const FileIdentity& id) const {
    std::lock_guard lock(mutex_);
    auto found = answers_.find(id);
    if (found == answers_.end()) return std::nullopt;
    return found->second;
  }
  void replace(MimeAnswers answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
  }

 private:
  mutable std::mutex mutex_;
  MimeAnswers answers_;
};

MimeMemo& mime_memo() {
  static MimeMemo memo;
  return memo;
}

std::size_t tokens_of(const std::string& path, unsigned char type, const std::stop_token& stop) {
  logger()->debug("Getting token count for {}", escape_controls(path));
  // Reading a FIFO would wait for a writer for ever and a device can be endless, so only
  // regular files (or links to them) are read.
  struct stat info {};
  if (type != DT_REG && ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    logger()->warn("Could not count tokens for {}: not a regular file. Setting tokens to 0.", escape_controls(path));
    return 0;
  }
  try {
    // A file of many megabytes takes seconds: the count checks the stop between slices and
    // ends with OperationCancelled, which no failure handler here takes.
    return count_file_tokens(path, "gpt-4o", stop);
  } catch (const std::exception& e) {
    logger()->warn("Could not count tokens for {}: {}. Setting tokens to 0.", escape_controls(path),
                   escape_controls(e.what()));
  }
  return 0;
}

/// MIME types and token counts of `paths`. Files go in small batches to a few threads: each
/// batch is one run of `file` and then one read per file for its tokens.
FileFacts examine(const std::vector<std::string>& paths, const std::vector<unsigned char>& types,
                  const FileSystemTimes& file_system_times, const ScanOptions& options, const std::stop_token& stop) {
  FileFacts facts;
  facts.mime.resize(paths.size());
  facts.tokens.resize(paths.size());
  if (paths.empty()) return facts;

  unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  // Small enough that every thread gets several batches (slow files even out and no thread
  // is left with a long tail), large enough that starting `file` (a few milliseconds) is a
  // small part of a batch's cost, and short enough that the command line stays far below
  // the system's limit.
  constexpr std::size_t kMaxBatchFiles = 128;
  constexpr std::size_t kMaxBatchBytes = 64 * 1024;
  std::size_t wanted = options.batch_mime ? (paths.size() + threads * 8 - 1) / (threads * 8) : 1;
  wanted = std::clamp<std::size_t>(wanted, 1, kMaxBatchFiles);
  std::vector<std::pair<std::size_t, std::size_t>> batches;  // [begin, end)
  for (std::size_t begin = 0; begin < paths.size();) {
    std::size_t end = begin, bytes = 0;
    while (end < paths.size() && end - begin < wanted && (end == begin || bytes + paths[end].size() < kMaxBatchBytes)) {
      bytes += paths[end].size() + 1;
      ++end;
    }
    batches.emplace_back(begin, end);
    begin = end;
  }

  // Filled by the workers, each at the indexes of its own batches.
  std::vector<std::optional<FileIdentity>> identities(paths.size());
  std::vector<char> reused(paths.size(), 0);
  // The answers for the files at [begin, end): from the memo where it has them, else from
  // `file`, in one run or one per file.
  auto mime_types = [&](std::size_t begin, std::size_t end) {
    std::vector<std::size_t> ask;
    for (std::size_t i = begin; i < end; ++i) {
      std::optional<std::string> known;
      if (options.reuse_mime && (identities[i] = identity_of(paths[i]))) known = mime_memo().find(*identities[i]);
      if (known) {
        facts.mime[i] = std::move(*known);
        reused[i] = 1;
      } else {
        ask.push_back(i);
      }
    }
    if (options.batch_mime) {
      std::vector<std::string> batch;
      batch.reserve(ask.size());
      for (std::size_t i : ask) batch.push_back(paths[i]);
      std::vector<std::string> answers = get_os_mime_types(batch, stop);
      for (std::size_t k = 0; k < ask.size(); ++k) facts.mime[ask[k]] = std::move(answers[k]);
    } else {
      for (std::size_t i : ask) facts.mime[i] = get_os_mime_type(paths[i], stop);
    }
  };

  auto examine_batch = [&](std::size_t b) {
    auto [begin, end] = batches[b];
    if (stop.stop_requested()) throw OperationCancelled{};
    mime_types(begin, end);
    for (std::size_t i = begin; i < end; ++i) {
      if (stop.stop_requested()) throw OperationCancelled{};
      facts.tokens[i] = tokens_of(paths[i], types[i], stop);
    }
    return true;
  };
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, batches.size()));
  std::optional<WorkPool<bool>> pool;
  if (threads > 1) {
    try {
      pool.emplace(threads, "scan", /*stop_on_error=*/true);
    } catch (const std::system_error&) {
      // The system refused every thread: the work is done here, so the scan still ends
      // with its tree.
    }
  }
  if (pool) {
    std::stop_callback cancel(stop, [&pool] { pool->request_stop(); });
    for (std::size_t b = 0; b < batches.size(); ++b) pool->submit([&, b](std::stop_token) { return examine_batch(b); });
    // The first failure stops the batches not yet started and is the scan's, unless the
    // scan was stopped.
    std::exception_ptr failure;
    while (auto done = pool->next())
      if (done->error && !failure) failure = done->error;
    if (stop.stop_requested()) throw OperationCancelled{};
    if (failure) std::rethrow_exception(failure);
  } else {
    for (std::size_t b = 0; b < batches.size(); ++b) examine_batch(b);
  }
  if (options.reuse_mime) {
    // The fall-back answer may stand for a failure of `file`, which the next scan retries.
    MimeAnswers kept;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (identities[i] && facts.mime[i] != kFallbackMimeType &&
          (reused[i] || settled_before(*identities[i], file_system_times, options.settle_time)))
        kept.emplace(*identities[i], facts.mime[i]);
    }
    mime_memo().replace(std::move(kept));
  }
  return facts;
}

Json to_json(Directory& directory, FileFacts& facts) {
  Json children = Json::array();
  for (FileSlot& file : directory.files) {
    Json node = Json::object();
    node["name"] = std::move(file.name);
    node["type"] = "file";
    node["mime"] = std::move(facts.mime[file.index]);
    node["tokens"] = facts.tokens[file.index];
    children.push_back(std::move(node));
  }
  for (Directory& child : directory.directories) children.push_back(to_json(child, facts));
  Json node = Json::object();
  node["name"] = std::move(directory.name);
  node["type"] = "directory";
  node["children"] = std::move(children);
  return node;
}

std::string base_name(const std::filesystem::path& directory) {
  std::filesystem::path p = directory;
  if (!p.has_filename()) p = p.parent_path();  // "/a/b/" names "b"
  return p.filename().string();
}

}  // namespace

std::optional<Json> scan_directory(App& app, const std::filesystem::path& directory, const ScanOptions& options) {
  Admission admission = read_admission(app.project_config);
  std::string relative = directory.lexically_relative(app.project_root).generic_string();
  if (relative == ".") relative.clear();
  const std::stop_token stop = app.stop_token();
  Walker walker(std::move(admission), stop);
  std::optional<Directory> tree = walker.scan(directory.string(), relative, base_name(directory));
  if (!tree) return std::nullopt;
  // Read before any file is examined, so that a change made while `file` reads a file
  // carries a later time than this.
  const FileSystemTimes now = options.reuse_mime ? file_system_times(walker.file_systems, options) : FileSystemTimes{};
  FileFacts facts = examine(walker.kept, walker.kept_types, now, options, stop);
  return to_json(*tree, facts);
}

Json tree_scan(App& app, const ScanOptions& options) {
  app.project_config = load_project_config();
  std::optional<Json> scanned = scan_directory(app, app.project_root, options);
  Json root = Json::object();
  root["name"] = "";
  root["type"] = "directory";
  root["children"] = scanned ? std::move((*scanned)["children"]) : Json::array();
  if (logger()->should_log(spdlog::level::debug)) {
    std::string text = "Codebase structure:\n";
    bool first = true;
    for (const std::string& line : build_tree(root)) {
      if (!first) text += '\n';
      text += escape_controls(line);  // one line per node, whatever its name holds
      first = false;
    }
    logger()->debug("{}", text);
  }
  return root;
}

}  // namespace drovik
