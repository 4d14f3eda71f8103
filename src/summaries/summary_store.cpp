#include "summaries/summary_store.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>

#include "base/env.h"
#include "base/logger.h"
#include "base/text.h"
#include "base/work_pool.h"

namespace drovik {
namespace fs = std::filesystem;

namespace {

// Long enough to outlast a refresh's transaction of one group; short enough to report a
// store that another process holds for good.
constexpr int kBusyTimeoutMs = 10'000;

// Threads that decode the records of a large store.
constexpr std::size_t kLoadThreads = 8;

const auto& log() {
  static const auto logger = get_logger("summary_store");
  return logger;
}

struct Finaliser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finaliser>;

std::string column_text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// The primary code of an SQLite failure, SQLITE_READONLY for every way in which the file
// system refused to let this process write or create a file of the store.
int refusal_code(int status, int system_errno) {
  const int primary = status & 0xff;
  const bool refused_by_system = system_errno == EACCES || system_errno == EPERM || system_errno == EROFS;
  if (refused_by_system && (primary == SQLITE_CANTOPEN || primary == SQLITE_PERM || primary == SQLITE_IOERR))
    return SQLITE_READONLY;
  return primary;
}

// Whether this process may not create files in the directory of `file`. SQLite reports a
// file it could not create (the store itself, or the -wal and -shm files beside it) with the
// error of the read-only open it falls back to (no such file).
bool directory_refuses_new_files(const fs::path& file) {
  std::error_code error;
  const fs::path directory = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (!fs::is_directory(directory, error)) return false;
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return false;
  return errno == EACCES || errno == EPERM || errno == EROFS;
}

fs::path companion(const fs::path& file, const char* suffix) {
  fs::path named = file;
  named += suffix;
  return named;
}

bool holds_content(const fs::path& file) {
  std::error_code missing;
  const auto size = fs::file_size(file, missing);
  return !missing && size > 0;
}

// `file` as an SQLite URI with `parameters`. The path is percent-encoded but for its slashes,
// so no name can add a parameter of its own.
std::string file_uri(const fs::path& file, const std::string& parameters) {
  return "file://" + url_encode(fs::absolute(file).string(), "/") + "?" + parameters;
}

// What tells whether another process has touched the store's files: each file's size and
// time of last change, or nothing for a missing file.
struct FileStamp {
  std::uintmax_t size = 0;
  fs::file_time_type changed{};
  bool present = false;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp(const fs::path& file) {
  std::error_code error;
  FileStamp stamp;
  stamp.size = fs::file_size(file, error);
  if (error) return {};
  stamp.changed = fs::last_write_time(file, error);
  if (error) return {};
  stamp.present = true;
  return stamp;
}

std::vector<FileStamp> stamps(const fs::path& file) {
  return {stamp(file), stamp(companion(file, "-wal")), stamp(companion(file, "-shm"))};
}

}  // namespace

bool SummaryStoreError::damaged() const {
  // SQLITE_ERROR is what a missing column or a table of another shape gives.
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT || code == SQLITE_ERROR || code == SQLITE_FORMAT;
}

bool SummaryStoreError::not_created_yet() const { return code == SQLITE_EMPTY; }

bool SummaryStoreError::read_only() const { return code == SQLITE_READONLY; }

SummaryStore::SummaryStore(const fs::path& file, Mode mode) : file_(file) {
  if (mode == Mode::READ_ONLY)
    open_for_reading();
  else
    open_for_writing();
}

void SummaryStore::open_for_reading() {
  try {
    open(file_.string(), SQLITE_OPEN_READWRITE, /*set_up=*/false);
    return;
  } catch (const SummaryStoreError& e) {
    const bool refused = e.read_only() || e.code == SQLITE_CANTOPEN || e.code == SQLITE_PERM;
    std::error_code missing;
    if (!refused || !fs::exists(file_, missing)) throw;
  }
  try {
    open(file_.string(), SQLITE_OPEN_READONLY, /*set_up=*/false);
    return;
  } catch (const SummaryStoreError& e) {
    // A reader of a store in WAL mode needs the shared-memory file beside it; where it
    // cannot be made, the file is read without it below. SQLite also refuses a file whose
    // last writer left a transaction unfinished, which only a writer can undo.
    if (!e.read_only() && e.code != SQLITE_CANTOPEN) throw;
    // Such a writer may have put pages of its transaction into the file already: read
    // without its journal, they would count as committed.
    if (holds_content(companion(file_, "-journal")))
      throw SummaryStoreError("The summary store " + file_.string() +
                                  " cannot be read: a writer that stopped in the middle of a transaction left its "
                                  "journal beside it, and only a user who may write the store can undo it",
                              SQLITE_READONLY);
    if (holds_content(companion(file_, "-wal"))) {
      // A shared-memory file that exists but cannot serve this process belongs to a writer
      // that may still run: reading past it could see its pages half written.
      if (fs::exists(companion(file_, "-shm"))) throw;
      copy_with_log_into_memory();
      log()->info(
          "The summary store {} was read from its file and write-ahead log into memory: its directory "
          "cannot be written, so the shared-memory file beside it cannot be made",
          escape_controls(file_.string()));
      return;
    }
  }
  // Nothing but the file itself holds the store, so reading it unchanged is exact.
  open(file_uri(file_, "immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, /*set_up=*/false);
  log()->debug("The summary store {} is read as an immutable file: its directory cannot be written",
               escape_controls(file_.string()));
}

void SummaryStore::copy_with_log_into_memory() {
  // Without a shared-memory file SQLite reads a write-ahead log only in exclusive locking
  // mode, which keeps the log's index in this process's memory and recovers from the log
  // exactly the transactions that committed. A file opened read-only cannot take the lock
  // that this mode takes, so the file is opened through the VFS that takes no locks: with
  // no lock to guard it, every page is copied at once, and the copy counts only when no
  // file of the store has changed meanwhile (any other process that opens the store makes
  // the shared-memory file first).
  const std::vector<FileStamp> before = stamps(file_);
  sqlite3* source = nullptr;
  const int status = sqlite3_open_v2(file_uri(file_, "mode=ro&vfs=unix-none").c_str(), &source,
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closing(source, sqlite3_close_v2);
  if (status != SQLITE_OK)
    throw SummaryStoreError("Could not open the summary store " + file_.string() + ": " +
                                (source ? sqlite3_errmsg(source) : sqlite3_errstr(status)),
                            status & 0xff);
  // The log is read, never moved into the file: a writer may have left the log writable.
  sqlite3_db_config(source, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  int code = sqlite3_exec(source, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
  if (code != SQLITE_OK)
    throw SummaryStoreError(
        "Summary store " + file_.string() + ": reading without a shared-memory file: " + sqlite3_errmsg(source),
        code & 0xff);

  open(":memory:", SQLITE_OPEN_READWRITE, /*set_up=*/false, /*check=*/false);
  sqlite3_backup* copy = sqlite3_backup_init(db_, "main", source, "main");
  if (!copy) {
    const std::string why = sqlite3_errmsg(db_);
    close();
    throw SummaryStoreError("Summary store " + file_.string() + ": copying into memory: " + why, SQLITE_NOMEM);
  }
  sqlite3_backup_step(copy, -1);
  code = sqlite3_backup_finish(copy);
  if (code != SQLITE_OK) {
    close();
    // The copy reports what failed through its code alone.
    throw SummaryStoreError("Summary store " + file_.string() + ": copying into memory: " + sqlite3_errstr(code),
                            code & 0xff);
  }
  closing.reset();
  if (stamps(file_) != before) {
    close();
    throw SummaryStoreError("The summary store " + file_.string() + " changed while it was read", SQLITE_BUSY);
  }
  check_schema(/*set_up=*/false);
}

void SummaryStore::open_for_writing() {
  try {
    open(file_.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, /*set_up=*/true);
    // SQLite opens a file it may not write for reading without a word.
    if (sqlite3_db_readonly(db_, "main") == 1) {
      close();
      throw SummaryStoreError("the file is read-only", SQLITE_READONLY);
    }
  } catch (const SummaryStoreError& e) {
    if (!e.read_only() && !(e.code == SQLITE_CANTOPEN && directory_refuses_new_files(file_))) throw;
    log()->warn("The summary store {} cannot be written: {}", escape_controls(file_.string()),
                escape_controls(e.what()));
    throw SummaryStoreError("The summary store " + file_.string() + " is read-only: new summaries cannot be stored",
                            SQLITE_READONLY);
  }
}

void SummaryStore::open(const std::string& name, int flags, bool set_up, bool check) {
  int status = sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (status != SQLITE_OK) {
    std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(status);
    const int code = refusal_code(status, db_ ? sqlite3_system_errno(db_) : 0);
    close();
    throw SummaryStoreError("Could not open the summary store " + file_.string() + ": " + why, code);
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (check) check_schema(set_up);
}

void SummaryStore::check_schema(bool set_up) {
  try {
    if (set_up) {
      exec("PRAGMA journal_mode=WAL");
      // A transaction that returned has reached the disk: a crash after it loses nothing.
      exec("PRAGMA synchronous=FULL");
      exec("CREATE TABLE IF NOT EXISTS summaries(path TEXT PRIMARY KEY, checksum TEXT, data TEXT)");
    }
    // Reading the schema is what finds a file that is not a database at all.
    exec("SELECT path, checksum, data FROM summaries LIMIT 0");
  } catch (const SummaryStoreError& e) {
    // A writer creates the file before its table commits: a file without any table is a
    // store still being made, which a reader must leave where it is.
    const bool being_created = e.code == SQLITE_ERROR && !set_up && schema_is_empty();
    close();
    if (being_created)
      throw SummaryStoreError("The summary store " + file_.string() + " holds no table yet", SQLITE_EMPTY);
    throw;
  } catch (...) {
    close();
    throw;
  }
}

bool SummaryStore::schema_is_empty() const {
  sqlite3_stmt* raw = nullptr;
  const int status = sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master", -1, &raw, nullptr);
  Statement statement(raw);
  return status == SQLITE_OK && sqlite3_step(raw) == SQLITE_ROW && sqlite3_column_int64(raw, 0) == 0;
}

void SummaryStore::close() {
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

SummaryStore::~SummaryStore() { sqlite3_close_v2(db_); }

void SummaryStore::fail(const std::string& doing, int code) const {
  throw SummaryStoreError("Summary store " + file_.string() + ": " + doing + ": " + sqlite3_errmsg(db_),
                          refusal_code(code, sqlite3_system_errno(db_)));
}

void SummaryStore::exec(const char* sql) {
  char* error = nullptr;
  int status = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
  sqlite3_free(error);
  if (status != SQLITE_OK) fail(sql, status);
}

std::vector<std::string> SummaryStore::keys() const {
  sqlite3_stmt* raw = nullptr;
  int status = sqlite3_prepare_v2(db_, "SELECT path FROM summaries ORDER BY rowid", -1, &raw, nullptr);
  Statement statement(raw);
  if (status != SQLITE_OK) fail("listing the paths", status);
  std::vector<std::string> keys;
  while ((status = sqlite3_step(raw)) == SQLITE_ROW) keys.push_back(column_text(raw, 0));
  if (status != SQLITE_DONE) fail("listing the paths", status);
  return keys;
}

SummaryMap SummaryStore::load() const {
  sqlite3_stmt* raw = nullptr;
  int status = sqlite3_prepare_v2(db_, "SELECT path, checksum, data FROM summaries ORDER BY rowid", -1, &raw, nullptr);
  Statement statement(raw);
  if (status != SQLITE_OK) fail("reading the entries", status);
  struct Row {
    std::string path, checksum, text;
    bool has_data;
    Json data;
  };
  std::vector<Row> rows;
  while ((status = sqlite3_step(raw)) == SQLITE_ROW)
    rows.push_back({column_text(raw, 0),
                    column_text(raw, 1),
                    column_text(raw, 2),
                    sqlite3_column_type(raw, 2) != SQLITE_NULL,
                    {}});
  if (status != SQLITE_DONE) fail("reading the entries", status);

  // Decoding the records is most of the cost of loading a large store: spread it.
  const std::size_t slices = std::min<std::size_t>(rows.size() / 512 + 1, kLoadThreads);
  auto decode = [&rows, slices](std::size_t slice) {
    for (std::size_t i = slice; i < rows.size(); i += slices)
      if (rows[i].has_data) rows[i].data = Json::parse(rows[i].text, nullptr, false);
    return 0;
  };
  if (slices == 1) {
    decode(0);
  } else {
    WorkPool<int> pool(slices, "store_load");
    for (std::size_t slice = 0; slice < slices; ++slice)
      pool.submit([&decode, slice](std::stop_token) { return decode(slice); });
    while (auto done = pool.next())
      if (done->error) std::rethrow_exception(done->error);
  }

  SummaryMap summaries;
  for (Row& row : rows) {
    if (row.data.is_discarded()) {
      log()->warn("summary store entry {} is not valid JSON; ignored", escape_controls(row.path));
      continue;
    }
    summaries.set(std::move(row.path), SummaryEntry{std::move(row.checksum), std::move(row.data)});
  }
  return summaries;
}

bool SummaryStore::contains(std::string_view path) const { return get(path).has_value(); }

std::optional<SummaryEntry> SummaryStore::get(std::string_view path) const {
  sqlite3_stmt* raw = nullptr;
  int status = sqlite3_prepare_v2(db_, "SELECT checksum, data FROM summaries WHERE path = ?1", -1, &raw, nullptr);
  Statement statement(raw);
  if (status != SQLITE_OK) fail("reading an entry", status);
  bind_text(raw, 1, path);
  status = sqlite3_step(raw);
  if (status == SQLITE_DONE) return std::nullopt;
  if (status != SQLITE_ROW) fail("reading an entry", status);
  Json data;
  if (sqlite3_column_type(raw, 1) != SQLITE_NULL) data = Json::parse(column_text(raw, 1), nullptr, false);
  if (data.is_discarded()) return std::nullopt;
  return SummaryEntry{column_text(raw, 0), std::move(data)};
}

void SummaryStore::put(const std::vector<std::pair<std::string, SummaryEntry>>& entries) {
  sqlite3_stmt* raw = nullptr;
  int status = sqlite3_prepare_v2(db_,
                                  "INSERT INTO summaries(path, checksum, data) VALUES (?1, ?2, ?3) "
                                  "ON CONFLICT(path) DO UPDATE SET checksum = excluded.checksum, data = excluded.data",
                                  -1, &raw, nullptr);
  Statement statement(raw);
  if (status != SQLITE_OK) fail("writing", status);
  exec("BEGIN IMMEDIATE");
  try {
    for (const auto& [path, entry] : entries) {
      sqlite3_reset(raw);
      bind_text(raw, 1, path);
      if (entry.checksum.empty())
        sqlite3_bind_null(raw, 2);
      else
        bind_text(raw, 2, entry.checksum);
      // Records hold what the LLM wrote; text that is not UTF-8 is replaced, never refused.
      std::string data = entry.data.dump(-1, ' ', false, Json::error_handler_t::replace);
      bind_text(raw, 3, data);
      status = sqlite3_step(raw);
      if (status != SQLITE_DONE) fail("writing " + path, status);
    }
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

bool SummaryStore::erase(std::string_view path) {
  sqlite3_stmt* raw = nullptr;
  int status = sqlite3_prepare_v2(db_, "DELETE FROM summaries WHERE path = ?1", -1, &raw, nullptr);
  Statement statement(raw);
  if (status != SQLITE_OK) fail("deleting", status);
  bind_text(raw, 1, path);
  status = sqlite3_step(raw);
  if (status != SQLITE_DONE) fail("deleting " + std::string(path), status);
  return sqlite3_changes(db_) > 0;
}

std::vector<bool> SummaryStore::erase(const std::vector<std::string>& paths) {
  std::vector<bool> removed;
  exec("BEGIN IMMEDIATE");
  try {
    for (const std::string& path : paths) removed.push_back(erase(path));
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  return removed;
}

fs::path summary_store_path(const fs::path& project_root) { return project_root / settings().CODEBASE_SUMMARIES_DB; }

fs::path move_store_aside(const fs::path& file, const std::string& why) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  fs::path aside = file;
  aside += std::string(".damaged-") + stamp;
  std::error_code error;
  fs::rename(file, aside, error);
  if (error)
    throw std::runtime_error("Could not move the damaged summary store " + file.string() +
                             " aside: " + error.message());
  for (const char* companion : {"-wal", "-shm"}) {
    fs::path from = file, to = aside;
    from += companion;
    to += companion;
    std::error_code ignored;
    if (fs::exists(from, ignored)) fs::rename(from, to, ignored);
  }
  log()->error("The summary store {} could not be read ({}); moved aside to {}; the summaries will be rebuilt",
               escape_controls(file.string()), escape_controls(why), escape_controls(aside.string()));
  return aside;
}

SummaryMap load_codebase_summaries(const fs::path& file) {
  std::error_code missing;
  if (!fs::exists(file, missing)) return {};
  try {
    return SummaryStore(file, SummaryStore::Mode::READ_ONLY).load();
  } catch (const SummaryStoreError& e) {
    if (e.not_created_yet()) return {};
    if (!e.damaged()) throw;
    try {
      move_store_aside(file, e.what());
    } catch (const std::runtime_error& failure) {
      // Another user's project: the damaged file must stay, but it holds nothing to start with.
      log()->error("The summary store {} could not be read ({}) and stays in place: {}", escape_controls(file.string()),
                   escape_controls(e.what()), escape_controls(failure.what()));
    }
    return {};
  }
}

SummaryMap load_codebase_summaries() { return load_codebase_summaries(summary_store_path(fs::current_path())); }

}  // namespace drovik
