#include "summaries/summary_store.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// Whether `file` is missing from a directory in which this process may not create it. SQLite
// reports that case with the error of the read-only open it falls back to (no such file).
bool directory_refuses_new_files(const fs::path& file) {
  std::error_code error;
  const fs::path directory = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (fs::exists(file, error) || !fs::is_directory(directory, error)) return false;
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return false;
  return errno == EACCES || errno == EPERM || errno == EROFS;
}

fs::path wal_file(const fs::path& file) {
  fs::path wal = file;
  wal += "-wal";
  return wal;
}

// `file` as an SQLite URI of an immutable file. The path is percent-encoded but for its
// slashes, so no name can add a parameter of its own.
std::string immutable_uri(const fs::path& file) {
  return "file://" + url_encode(fs::absolute(file).string(), "/") + "?immutable=1";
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
    // cannot be made, only an immutable open reads the file, and that open would miss
    // every transaction still in a write-ahead log.
    if (!e.read_only() && e.code != SQLITE_CANTOPEN) throw;
    std::error_code no_log;
    if (fs::file_size(wal_file(file_), no_log) > 0 && !no_log) throw;
  }
  open(immutable_uri(file_), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, /*set_up=*/false);
  log()->debug("The summary store {} is read as an immutable file: its directory cannot be written",
               escape_controls(file_.string()));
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

void SummaryStore::open(const std::string& name, int flags, bool set_up) {
  int status = sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (status != SQLITE_OK) {
    std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(status);
    const int code = refusal_code(status, db_ ? sqlite3_system_errno(db_) : 0);
    close();
    throw SummaryStoreError("Could not open the summary store " + file_.string() + ": " + why, code);
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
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
