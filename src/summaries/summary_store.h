#pragma once

// The summary store: the persistent copy of the summary map, an SQLite file at
// CODEBASE_SUMMARIES_DB under the project root.
//
// Layout: one table summaries(path TEXT PRIMARY KEY, checksum TEXT, data TEXT), one row per
// path holding the whole entry (the checksum, NULL when the entry has none, and the summary
// record as JSON text); rowid order is the order in which paths were first stored, and
// rewriting a path keeps its place. The file runs in WAL mode with a busy time-out, so a
// second process can read while a refresh writes, and every write happens in a transaction,
// so a killed process leaves a store that opens and holds every transaction that committed.
//
// A store that this process may read but not write (a project checked out read-only, or
// initialised by another user) still opens for reading; opening it for writing fails with
// read_only() set, so an operation that must store says so before it starts.
//
// Threads: a SummaryStore belongs to the thread that opened it. Errors are
// SummaryStoreError; damaged() tells a file that is no usable store (to be moved aside and
// rebuilt) from one that merely cannot be reached now (busy, no permission).

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/summary_map.h"

struct sqlite3;

namespace drovik {

struct SummaryStoreError : std::runtime_error {
  SummaryStoreError(const std::string& what, int code) : std::runtime_error(what), code(code) {}
  /// The file is not a store this code can use: not a database, corrupt, or of another layout.
  bool damaged() const;
  /// The file holds no table at all: a writer has created it and not yet committed its table.
  /// Such a file is no store yet, never a damaged one.
  bool not_created_yet() const;
  /// This process may not write the store: its file, its directory or the file system is
  /// read-only for it.
  bool read_only() const;
  int code;  // SQLite's primary result code; SQLITE_READONLY for every refusal to write
};

class SummaryStore {
 public:
  enum class Mode {
    // Reading only; fails (SQLITE_CANTOPEN) when there is no store yet, and with
    // not_created_yet() set when the file holds no table yet. Where the file may be
    // written it is opened for writing without creation, because after a writer was killed
    // only such a connection can recover the write-ahead log. Where it may not, it is opened
    // read-only, and where not even the shared-memory file beside it can be made (a directory
    // this process cannot write), as an immutable file when nothing but the file holds the
    // store, or as a copy in memory of the file and its write-ahead log when no shared-memory
    // file exists at all. A transaction that a killed writer left unfinished in a rollback
    // journal cannot be undone without writing: such a store fails with read_only() set
    // rather than show that transaction's rows.
    READ_ONLY,
    // Creates the file and its table when missing; the directory must exist. Throws with
    // read_only() set when the store cannot be written.
    READ_WRITE,
  };

  SummaryStore(const std::filesystem::path& file, Mode mode);
  ~SummaryStore();
  SummaryStore(const SummaryStore&) = delete;
  SummaryStore& operator=(const SummaryStore&) = delete;

  const std::filesystem::path& file() const { return file_; }

  /// Every stored path, in stored order.
  std::vector<std::string> keys() const;
  /// Every entry, in stored order. A row whose record is not JSON is left out (and logged):
  /// its file then counts as new and is summarised again.
  SummaryMap load() const;
  bool contains(std::string_view path) const;
  std::optional<SummaryEntry> get(std::string_view path) const;

  /// Writes the entries as one transaction: all of them reach the file or none.
  void put(const std::vector<std::pair<std::string, SummaryEntry>>& entries);
  void put(const std::string& path, const SummaryEntry& entry) { put({{path, entry}}); }
  /// Deletes one path; false when it was not stored.
  bool erase(std::string_view path);
  /// Deletes the paths as one transaction; tells for each whether it was stored.
  std::vector<bool> erase(const std::vector<std::string>& paths);

 private:
  void open_for_reading();
  void open_for_writing();
  // Opens `name` (a path, or a URI when `flags` has SQLITE_OPEN_URI) and, when `check`, reads
  // the schema as check_schema does; closes again before it throws.
  void open(const std::string& name, int flags, bool set_up, bool check = true);
  // Reads the schema, after setting the store up when `set_up`; closes before it throws.
  void check_schema(bool set_up);
  // Opens an in-memory copy of the store as its file and write-ahead log hold it, for a
  // store whose shared-memory file is missing and cannot be made.
  void copy_with_log_into_memory();
  bool schema_is_empty() const;
  void close();
  [[noreturn]] void fail(const std::string& doing, int code) const;
  void exec(const char* sql);

  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
};

/// The store's file for a project: `project_root` joined with CODEBASE_SUMMARIES_DB.
std::filesystem::path summary_store_path(const std::filesystem::path& project_root);

/// Renames `file` (with its -wal and -shm companions) to "<file>.damaged-<UTC time>" so a
/// new store can be built in its place, and logs why. Returns the new name. Throws
/// std::runtime_error when the rename fails.
std::filesystem::path move_store_aside(const std::filesystem::path& file, const std::string& why);

/// Every entry of the store at `file`, in stored order, as a map of the caller's own. No store
/// gives an empty map and creates nothing, and so does a file that holds no table yet (a writer
/// is creating it: it stays in place); a damaged store is moved aside (logged) and gives an
/// empty map, so the next refresh rebuilds it (where it cannot be moved, it stays, logged, and
/// still gives an empty map). A store that cannot be read for another reason (still busy after
/// the time-out, no permission, a killed writer's transaction that only a writer can undo)
/// throws SummaryStoreError.
SummaryMap load_codebase_summaries(const std::filesystem::path& file);
/// The same for the store of the working directory, which is the project root.
SummaryMap load_codebase_summaries();

}  // namespace drovik
