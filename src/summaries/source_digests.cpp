/*
 * Brings the stored file summaries in line with the project tree. get_files_to_summarise walks the
 * tree and hashes the text files on a small pool. It compares each checksum with the map and
 * writes the new checksums into the map at once. Refresh then asks for summaries of the changed
 * files in token-bounded groups and retries one by one the files no group answer covered. It
 * stores each answer as one transaction on the calling thread and finally removes store entries of
 * paths no longer in the tree. Failures leave through fail_with, logged and with their cause
 * nested.
 */
#include "summaries/source_digests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/app.h"
#include "base/digest.h"
#include "base/env.h"
#include "base/logger.h"
#include "base/mime.h"
#include "base/nested_errors.h"
#include "base/text.h"
#include "base/tree.h"
#include "base/utf8.h"
#include "base/work_pool.h"
#include "summaries/summary_store.h"

namespace drovik {
namespace fs = std::filesystem;

namespace {

// One logger shared by every function here, created on first use. Function-local static
// initialisation is thread-safe, so gen_checksum can log through it from the hashing threads.
const auto& log() {
  static const auto logger = get_logger("source_digests");
  return logger;
}

// Raises `message` with the exception being handled nested as its cause, after logging it.
[[noreturn]] void fail_with(const std::string& message, const std::exception& cause) {
  // The message and its whole chain of causes are logged, control characters escaped, before the
  // throw, so the log keeps the detail even if a caller reads only the outer error.
  log()->error("{}\n{}", escape_controls(message), escape_controls(with_causes(cause)));
  std::throw_with_nested(std::runtime_error(message));
}

// Threads that hash files: the work is reading small files, so a few threads hide the
// latency of the file system without crowding the machine.
std::size_t hashing_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8); }

// One tree file on its way through change detection. The first three fields come from the tree
// walk and the rest from inspect on a pool thread. Each candidate is touched by exactly one slice,
// so the pass needs no locking.
struct Candidate {
  std::string rel_path;
  std::int64_t tokens = 0;
  std::string abs_path;
  // Filled by the hashing pass.
  bool regular_file = false;
  // Set when the resolved path leaves the root, so a link pointing out of the project is reported
  // with a warning rather than skipped silently.
  bool outside_root = false;
  std::string real_path;
  // Empty when gen_checksum found no file or no algorithm; the comparison then treats it as an
  // empty string.
  std::optional<std::string> checksum;
  // An exception is kept here instead of escaping the pool thread, and is rethrown in tree order
  // by the comparing loop.
  std::exception_ptr error;
};

// Links are resolved first, so both the regular-file test and the root test apply to the real
// target. A missing path or a dangling link leaves every flag false, and the file is skipped
// without a warning.
void inspect(Candidate& candidate, const std::string& root) {
  try {
    char resolved[PATH_MAX];
    if (!::realpath(candidate.abs_path.c_str(), resolved)) return;  // missing or a dangling link
    candidate.real_path = resolved;
    struct stat info {};
    // Directories and other non-regular targets return here with regular_file still false.
    if (::stat(resolved, &info) != 0 || !S_ISREG(info.st_mode)) return;
    if (!lies_under(candidate.real_path, root)) {
      candidate.outside_root = true;
      return;
    }
    candidate.regular_file = true;
    // The resolved path is hashed, not the tree path, so the checksum belongs to the file the
    // checks above approved.
    candidate.checksum = gen_checksum(candidate.real_path);
  } catch (...) {
    candidate.error = std::current_exception();
  }
}

// Renders a group as ['a', 'b'] for failure messages; the paths are inserted as they are.
std::string quoted_list(const FileGroup& group) {
  std::string text = "[";
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (i > 0) text += ", ";
    text += "'" + group[i].rel_path + "'";
  }
  return text + "]";
}

// Left-pads with zeros up to width and leaves a longer number unchanged. Example: padded(7, 3)
// gives 007, and padded(1234, 3) gives 1234.
std::string padded(std::size_t number, std::size_t width) {
  std::string digits = std::to_string(number);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// One refresh's state, owned by the refresh's thread.
class Refresh {
 public:
  // config is kept by reference, so the configuration must outlive run.
  Refresh(App& app, const DigestConfig& config, fs::path store_file)
      : app_(app), config_(config), store_file_(std::move(store_file)) {}

  SummaryMap run();

 private:
  void group_phase(const std::vector<PendingFile>& pending);
  void missing_file_phase(const std::vector<std::string>& missing);
  using SummaryPool = WorkPool<std::vector<SummaryRecord>>;
  // Hands every completion of `pool` to `take`. The first failure closes the store and stops
  // the pool; the jobs under way are still taken and stored, and then the failure leaves in
  // the words of `describe`, its causes nested. Later failures are only logged.
  void take_all(SummaryPool& pool, const std::function<void(SummaryPool::Completion&)>& take,
                const std::function<std::string(std::size_t index, const std::exception& error)>& describe);
  void store_records(std::vector<SummaryRecord>& records, const std::unordered_set<std::string>& accepted);
  void clean_up();
  void print_progress(const std::string& rel_path);

  App& app_;
  const DigestConfig& config_;
  fs::path store_file_;
  SummaryMap summaries_;
  // Every file path in the tree. Records naming other paths are ignored, and store keys outside
  // this set are deleted by clean_up.
  std::unordered_set<std::string> tree_files_;
  // Paths stored during this run. A pending file missing from it after the group phase is asked
  // for again on its own.
  std::unordered_set<std::string> new_summary_files_;
  std::optional<SummaryStore> store_;  // open while summaries are asked for and stored
  std::size_t total_ = 0;
  // The number of digits in total_, so the progress numbers line up: 120 files give width 3 and
  // lines such as [007/120].
  std::size_t num_width_ = 1;
  // Starts at 1 and advances after each printed line.
  std::size_t progress_ = 1;
};

SummaryMap Refresh::run() {
  // Creates only the last directory; a missing parent of it makes this throw, and the error leaves
  // through source_digests.
  fs::create_directory(store_file_.parent_path());
  summaries_ = load_codebase_summaries(store_file_);
  std::vector<std::string> all_files = get_all_files(app_.codebase_structure);
  tree_files_.insert(all_files.begin(), all_files.end());
  // Change detection has already written the new checksums into summaries_, and store_records
  // starts from those entries, so the stored entries keep the checksums.
  std::vector<PendingFile> pending = get_files_to_summarise(app_, summaries_);
  total_ = pending.size();

  if (total_ > 0) {
    // Opened before the first request: a store this user cannot write ends the run before it
    // spends a request whose answer could not be kept.
    store_.emplace(store_file_, SummaryStore::Mode::READ_WRITE);
    num_width_ = std::to_string(total_).size();
    app_.print("\nNew/modified files to index and analyse: " + std::to_string(total_) + "\n", "bold");
    group_phase(pending);
    std::vector<std::string> missing;
    for (const PendingFile& file : pending)
      if (!new_summary_files_.count(file.rel_path)) missing.push_back(file.rel_path);
    if (!missing.empty()) missing_file_phase(missing);
  }
  // Closed before clean_up, which opens the store itself, read-only first and then for writing.
  store_.reset();
  clean_up();
  // Reached only when every phase succeeded. An exception above leaves app's map as it was,
  // although the groups already stored stay in the store.
  app_.codebase_summaries = summaries_;
  return std::move(summaries_);
}

void Refresh::print_progress(const std::string& rel_path) {
  // The output log drops bytes that are not UTF-8, which would name a file that does not exist.
  app_.print("[" + padded(progress_, num_width_) + "/" + padded(total_, num_width_) +
                 "] Analysed: " + replace_invalid_utf8(rel_path),
             "default");
  ++progress_;
}

// Stores the records whose paths `accepted` names, first occurrence only, as one transaction,
// then updates the run's map and prints their progress lines.
void Refresh::store_records(std::vector<SummaryRecord>& records, const std::unordered_set<std::string>& accepted) {
  std::vector<std::pair<std::string, SummaryEntry>> batch;
  std::unordered_set<std::string> taken;
  for (SummaryRecord& record : records) {
    // A record without a string filepath fails the whole batch before anything is stored, and
    // take_all then treats it as a failed job.
    if (!record.data.is_object() || !record.data.contains("filepath") || !record.data["filepath"].is_string())
      throw std::runtime_error("A summary record has no filepath");
    std::string rel_path = record.data["filepath"].get<std::string>();
    // A record is kept only if its path belongs to this request, is still in the tree, and has not
    // been taken earlier in this batch, so with duplicates the first record wins.
    if (!accepted.count(rel_path) || !tree_files_.count(rel_path) || !taken.insert(rel_path).second) {
      log()->debug("Ignoring a summary record for {}: not a file of the request, or named twice",
                   escape_controls(rel_path));
      continue;
    }
    const SummaryEntry* known = summaries_.find(rel_path);
    // Starting from the known entry keeps the checksum that change detection just set; only data
    // is replaced.
    SummaryEntry entry = known ? *known : SummaryEntry{};
    entry.data = std::move(record.data);
    // An incomplete record loses its checksum, so the next refresh finds it differing from the
    // file's hash and asks for it again.
    if (!record.complete) entry.checksum.clear();
    batch.emplace_back(std::move(rel_path), std::move(entry));
  }
  // When nothing was accepted there is no transaction and no progress line, and the files stay out
  // of new_summary_files_ so the retry phase can pick them up.
  if (batch.empty()) return;
  // Reopens the store when the first failure has closed it, so answers still arriving after it are
  // kept.
  if (!store_) store_.emplace(store_file_, SummaryStore::Mode::READ_WRITE);
  // The accepted records go to the store in one put, before the map and the progress lines change.
  store_->put(batch);
  for (auto& [rel_path, entry] : batch) {
    new_summary_files_.insert(rel_path);
    summaries_.set(rel_path, std::move(entry));
    print_progress(rel_path);
  }
}

void Refresh::take_all(SummaryPool& pool, const std::function<void(SummaryPool::Completion&)>& take,
                       const std::function<std::string(std::size_t index, const std::exception& error)>& describe) {
  // drain gets three handlers: take for each completion, then the handler for the first failure,
  // then the handler for every later failure.
  pool.drain(
      take,
      [&](std::size_t index, const std::exception& error) {
        // The store is closed before the throw; completions still taken after it reopen the store
        // in store_records.
        store_.reset();
        fail_with(describe(index, error), error);
      },
      [&](std::size_t index, const std::exception& error) {
        // Later failures are only logged, with the same wording as the first.
        log()->error("{}\n{}", escape_controls(describe(index, error)), escape_controls(with_causes(error)));
      });
}

void Refresh::group_phase(const std::vector<PendingFile>& pending) {
  const SummaryLimits limits = config_.limits();
  // Groups are bounded both by a token budget and by a file count from the configured limits.
  const std::vector<FileGroup> groups = group_files(pending, limits.group_tokens, limits.group_files);
  // A thread per group at most: the pool starts all its threads at once.
  SummaryPool pool(std::min(config_.max_workers, groups.size()), "summary_groups", /*stop_on_error=*/true);
  // While this callback is alive, a stop on config_.stop reaches the pool. It is unregistered when
  // the phase returns.
  std::stop_callback cancel(config_.stop, [&pool] { pool.request_stop(); });
  for (const FileGroup& group : groups)
    pool.submit([&group, this](std::stop_token stop) { return summarise_group_worker(group, config_, stop); });

  // A task that a stop kept from its next attempt raises OperationCancelled, no failure; the
  // stop's reason is reported below.
  take_all(
      pool,
      [&](SummaryPool::Completion& done) {
        // A failed job is rethrown inside take, so drain handles it like any other failure.
        if (done.error) std::rethrow_exception(done.error);
        std::unordered_set<std::string> own;
        // Only the group's own files are accepted, so a record naming a file of another group
        // cannot overwrite that file's summary.
        for (const PendingFile& file : groups[done.index]) own.insert(file.rel_path);
        store_records(*done.value, own);
      },
      [&](std::size_t index, const std::exception& e) {
        return "Exception processing group with files " + quoted_list(groups[index]) + ": " + e.what();
      });
  // Checked after draining, so every answer that arrived is stored first. A stopped run then ends
  // here and never reaches the retry phase.
  if (config_.stop.stop_requested()) throw OperationCancelled{};
}

void Refresh::missing_file_phase(const std::vector<std::string>& missing) {
  // At most one thread per file, as in the group phase.
  SummaryPool pool(std::min(config_.max_workers, missing.size()), "summary_files", /*stop_on_error=*/true);
  std::stop_callback cancel(config_.stop, [&pool] { pool.request_stop(); });
  for (const std::string& rel_path : missing)
    pool.submit([&rel_path, this](std::stop_token stop) { return summarise_file_worker(rel_path, config_, stop); });

  take_all(
      pool,
      [&](SummaryPool::Completion& done) {
        if (done.error) std::rethrow_exception(done.error);
        std::vector<SummaryRecord>& records = *done.value;
        // An empty answer stores nothing and prints no progress line for that file.
        if (records.empty()) return;
        // The answer is for the file asked about, whatever path the record names.
        records.resize(1);
        // Example: asked about src/a.cpp, a record naming a.cpp is still stored under src/a.cpp.
        records.front().data["filepath"] = missing[done.index];
        store_records(records, {missing[done.index]});
      },
      [&](std::size_t index, const std::exception& e) {
        return "Exception summarising file " + missing[index] + " on retry: " + e.what();
      });
  // As in the group phase, a stop is reported only after every arriving answer has been stored.
  if (config_.stop.stop_requested()) throw OperationCancelled{};
}

void Refresh::clean_up() {
  std::vector<std::string> stored;
  try {
    // Opened read-only to list the keys. If that fails, the list stays empty, nothing is removed,
    // and the error is only logged.
    stored = SummaryStore(store_file_, SummaryStore::Mode::READ_ONLY).keys();
  } catch (const std::exception& e) {
    log()->error("Cannot read the keys of the summary store {} to remove stale entries: {}",
                 escape_controls(store_file_.string()), escape_controls(e.what()));
  }
  std::vector<std::string> deleted_files;
  for (std::string& key : stored)
    if (!tree_files_.count(key)) deleted_files.push_back(std::move(key));
  if (deleted_files.empty()) return;

  std::unordered_set<std::string> handled;
  try {
    SummaryStore store(store_file_, SummaryStore::Mode::READ_WRITE);
    // erase reports for each key whether it was present. Both outcomes count as handled, because
    // the key is gone from the store either way.
    std::vector<bool> removed = store.erase(deleted_files);
    for (std::size_t i = 0; i < deleted_files.size(); ++i) {
      if (removed[i])
        log()->info("Removed the summary of a deleted or excluded file from the store: {}",
                    escape_controls(deleted_files[i]));
      handled.insert(deleted_files[i]);
    }
  } catch (const std::exception& e) {
    log()->error("Removing the summaries of deleted files from the summary store {} failed: {}",
                 escape_controls(store_file_.string()), escape_controls(e.what()));
  }
  // If the erase failed, the map keeps those entries too, so it matches what the store still
  // holds.
  if (handled.empty()) return;
  // The map is rebuilt from the entries whose paths were not handled.
  SummaryMap kept;
  for (const auto& [path, entry] : summaries_)
    if (!handled.count(path)) kept.set(path, entry);
  summaries_ = std::move(kept);
}

}  // namespace

std::optional<std::string> gen_checksum(const std::string& file_path, const std::string& algorithm) {
  // The algorithm is looked up by name before the file is opened, so an unknown name costs no file
  // access.
  const EVP_MD* digest = EVP_get_digestbyname(algorithm.c_str());
  if (!digest) {
    log()->error("Checksum generation: Unsupported algorithm \"{}\".", algorithm);
    return std::nullopt;
  }
  int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file is a soft result. Permission and other open errors throw, with the path
    // as the message.
    if (errno == ENOENT) {
      log()->warn("Checksum generation: File \"{}\" not found.", escape_controls(file_path));
      return std::nullopt;
    }
    throw std::system_error(errno, std::generic_category(), file_path);
  }
  // The deleter frees the context on every path, including the throws below; the file descriptor
  // is closed by hand instead.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), digest, nullptr);
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A read interrupted by a signal is simply retried.
      if (errno == EINTR) continue;
      // errno is saved before close, because close may overwrite it.
      int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), file_path);
    }
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), value, &length);
  // Example: SHA-256 yields 32 bytes, which give a 64-character hex string.
  return lower_hex({value, length});
}

std::vector<PendingFile> get_files_to_summarise(const App& app, SummaryMap& codebase_summaries) {
  try {
    // Absolute paths are built from the current directory, while the canonical project root only
    // bounds the resolved paths.
    const fs::path cwd = fs::current_path();
    const std::string root = canonical_project_root();
    std::vector<Candidate> candidates;
    for (const TreeEntry& entry : iterate_tree(app.codebase_structure)) {
      const Json& node = *entry.node;
      if (!node.is_object()) throw std::runtime_error("A tree node is not a mapping");
      std::string type = node.contains("type") && node["type"].is_string() ? node["type"].get<std::string>() : "";
      std::string name = node.contains("name") && node["name"].is_string() ? node["name"].get<std::string>() : "";
      std::string mime = node.contains("mime") && node["mime"].is_string() ? node["mime"].get<std::string>() : "";
      // Directories and non-text files are never candidates; a node without a string "mime" is
      // judged as an empty mime.
      if (type == "directory" || !is_text_mime(mime)) continue;
      Candidate candidate;
      // A top-level node has an empty path, so its relative path is its name alone; deeper nodes
      // give dir/name.
      candidate.rel_path = entry.path.empty() ? name : entry.path + "/" + name;
      // Missing or non-numeric "tokens" count as 0.
      candidate.tokens = node.contains("tokens") && node["tokens"].is_number() ? node["tokens"].get<std::int64_t>() : 0;
      candidate.abs_path = (cwd / candidate.rel_path).string();
      candidates.push_back(std::move(candidate));
    }

    // Hashing is the cost of a refresh where nothing changed: spread it over a few threads
    // in slices, then compare in tree order on this thread.
    const std::size_t slices = std::min<std::size_t>(candidates.size(), 64);
    if (slices > 0) {
      // The thread count is capped by both hashing_threads and the slice count.
      WorkPool<int> pool(std::min(hashing_threads(), slices), "checksums");
      for (std::size_t slice = 0; slice < slices; ++slice)
        pool.submit([&candidates, &root, slice, slices](std::stop_token) {
          for (std::size_t i = slice; i < candidates.size(); i += slices) inspect(candidates[i], root);
          return 0;
        });
      // Waits for every slice to finish; the results are read from candidates, not from the pool's
      // return values.
      while (pool.next()) {
      }
    }

    std::vector<PendingFile> pending;
    for (Candidate& candidate : candidates) {
      // The first failed candidate in tree order ends the whole scan.
      if (candidate.error) std::rethrow_exception(candidate.error);
      if (candidate.outside_root) {
        log()->warn("Not summarising {}: its real path {} lies outside the project root",
                    escape_controls(candidate.rel_path), escape_controls(candidate.real_path));
        continue;
      }
      if (!candidate.regular_file) continue;
      // A file that vanished between resolving and hashing has no checksum and is compared as an
      // empty string.
      const std::string current = candidate.checksum.value_or("");
      SummaryEntry* previous = codebase_summaries.find(candidate.rel_path);
      // An entry with neither a checksum nor data counts as absent, so it is always summarised,
      // whatever its hash.
      bool previous_empty = !previous || (previous->checksum.empty() && previous->data.is_null());
      // An unchanged checksum skips the file. A different one, or an entry with data but no
      // checksum, makes the file pending.
      if (!previous_empty && previous->checksum == current) continue;
      pending.push_back({candidate.rel_path, candidate.tokens});
      // A new path gets an empty entry so that its checksum can be recorded before any summary
      // exists.
      if (!previous) previous = &codebase_summaries.set(candidate.rel_path, SummaryEntry{});
      previous->checksum = current;
    }
    return pending;
  } catch (const std::exception& e) {
    fail_with("Problem finding files to summarise: " + std::string(e.what()), e);
  }
}

SummaryMap source_digests(App& app) {
  DigestConfig config = DigestConfig::from_settings();
  // The application's stop token replaces the one from settings, so Ctrl+Q reaches both pools
  // through the stop callbacks.
  config.stop = app.stop_token();
  return source_digests(app, config);
}

SummaryMap source_digests(App& app, const DigestConfig& config) {
  // The store path is this setting joined to the project root. A relative setting lands under the
  // root, while an absolute one replaces it.
  const std::string store_setting = settings().CODEBASE_SUMMARIES_DB;
  try {
    return Refresh(app, config, app.project_root / store_setting).run();
  } catch (const std::exception& e) {
    // The failure is wrapped again under this message; a failure already raised through fail_with
    // below is therefore logged once at each layer.
    fail_with("Problem generating summaries: " + std::string(e.what()), e);
  }
}

}  // namespace drovik
