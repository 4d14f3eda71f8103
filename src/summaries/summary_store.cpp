#include "summaries/summary_store.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "base/env.h"
#include "base/logger.h"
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

}  // namespace

bool SummaryStoreError::damaged() const {
  // SQLITE_ERROR is what a missing column or a table of another shape gives.
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT || code == SQLITE_ERROR || code == SQLITE_FORMAT;
}

SummaryStore::SummaryStore(const fs::path& file, Mode mode) : file_(file) {
  int flags = mode == Mode::READ_ONLY ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int status = sqlite3_open_v2(file.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (mode == Mode::READ_ONLY && (status == SQLITE_READONLY || status == SQLITE_PERM || status == SQLITE_CANTOPEN) &&
      std::filesystem::exists(file)) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    status = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  }
  if (status != SQLITE_OK) {
    std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(status);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SummaryStoreError("Could not open the summary store " + file.string() + ": " + why, status & 0xff);
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  try {
    if (mode == Mode::READ_WRITE) {
      exec("PRAGMA journal_mode=WAL");
      // A transaction that returned has reached the disk: a crash after it loses nothing.
      exec("PRAGMA synchronous=FULL");
      exec("CREATE TABLE IF NOT EXISTS summaries(path TEXT PRIMARY KEY, checksum TEXT, data TEXT)");
    }
    // Reading the schema is what finds a file that is not a database at all.
    exec("SELECT path, checksum, data FROM summaries LIMIT 0");
  } catch (...) {
    sqlite3_close_v2(db_);
    throw;
  }
}

SummaryStore::~SummaryStore() { sqlite3_close_v2(db_); }

void SummaryStore::fail(const std::string& doing, int code) const {
  throw SummaryStoreError("Summary store " + file_.string() + ": " + doing + ": " + sqlite3_errmsg(db_), code & 0xff);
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
      log()->warn("summary store entry {} is not valid JSON; ignored", row.path);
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
               file.string(), why, aside.string());
  return aside;
}

SummaryMap load_codebase_summaries(const fs::path& file) {
  std::error_code missing;
  if (!fs::exists(file, missing)) return {};
  try {
    return SummaryStore(file, SummaryStore::Mode::READ_ONLY).load();
  } catch (const SummaryStoreError& e) {
    if (!e.damaged()) throw;
    move_store_aside(file, e.what());
    return {};
  }
}

SummaryMap load_codebase_summaries() { return load_codebase_summaries(summary_store_path(fs::current_path())); }

}  // namespace drovik
