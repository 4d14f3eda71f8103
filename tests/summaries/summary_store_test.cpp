#include "summaries/summary_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "log_capture.h"
#include "permissions.h"
#include "temp_dir.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::run_without_permission_override;
using testing::ScopedCwd;
using testing::TempDir;

Json record(const std::string& summary) {
  return Json{{"summary", summary},
              {"short_summary", "s"},
              {"dependencies", Json::array({"x.h"})},
              {"functions", Json::array({Json{{"name", "f"}, {"summary", "does f"}}})},
              {"filepath", "p"}};
}

std::vector<std::string> keys_of(const SummaryMap& map) {
  std::vector<std::string> keys;
  for (const auto& [path, entry] : map) keys.push_back(path);
  return keys;
}

class SummaryStoreTest : public ::testing::Test {
 protected:
  TempDir project;
  ScopedCwd cwd{project.path()};
  fs::path file = summary_store_path(project.path());

  void SetUp() override { fs::create_directories(file.parent_path()); }

  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    int status = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(status, SQLITE_OK) << message;
  }
};

TEST_F(SummaryStoreTest, EntriesComeBackWholeInTheOrderTheyWereFirstStored) {
  {
    SummaryStore store(file, SummaryStore::Mode::READ_WRITE);
    store.put({{"zeta.py", {"c1", record("Z \"quoted\" ünï")}}, {"alpha.py", {"c2", record("A")}}});
    store.put("mid/m.py", {"", record("M")});    // an entry without checksum
    store.put("zeta.py", {"c9", record("Z2")});  // rewriting keeps the place
    EXPECT_TRUE(store.contains("alpha.py"));
    EXPECT_FALSE(store.contains("nope"));
  }
  SummaryMap map = load_codebase_summaries();
  EXPECT_THAT(keys_of(map), ElementsAre("zeta.py", "alpha.py", "mid/m.py"));
  EXPECT_EQ(map.find("zeta.py")->checksum, "c9");
  EXPECT_EQ(map.find("zeta.py")->data, record("Z2"));
  EXPECT_EQ(map.find("alpha.py")->data.dump(), record("A").dump());  // key order kept
  EXPECT_EQ(map.find("mid/m.py")->checksum, "");
  // The map is the caller's own.
  map.erase("zeta.py");
  EXPECT_EQ(load_codebase_summaries().size(), 3u);

  SummaryStore store(file, SummaryStore::Mode::READ_WRITE);
  EXPECT_TRUE(store.erase("alpha.py"));
  EXPECT_FALSE(store.erase("alpha.py"));
  EXPECT_THAT(store.keys(), ElementsAre("zeta.py", "mid/m.py"));
  EXPECT_EQ(store.get("mid/m.py")->data, record("M"));
}

TEST_F(SummaryStoreTest, NoStoreIsAnEmptyMapAndAReadOnlyOpenFails) {
  EXPECT_TRUE(load_codebase_summaries().empty());
  EXPECT_FALSE(fs::exists(file));
  try {
    SummaryStore store(file, SummaryStore::Mode::READ_ONLY);
    FAIL() << "opened a store that does not exist";
  } catch (const SummaryStoreError& e) {
    EXPECT_FALSE(e.damaged());
  }
}

TEST_F(SummaryStoreTest, AStoreOfAnEarlierLayoutStillReads) {
  exec(R"(CREATE TABLE summaries(path TEXT PRIMARY KEY, checksum TEXT NOT NULL, data TEXT NOT NULL);
          INSERT INTO summaries VALUES ('b.py', 'c1', '{"summary":"B"}');
          INSERT INTO summaries VALUES ('broken.py', 'c3', '{not json');
          INSERT INTO summaries VALUES ('a.py', 'c2', '{"summary":"A"}');)");
  LogCapture log("summary_store");
  SummaryMap map = load_codebase_summaries();
  EXPECT_THAT(keys_of(map), ElementsAre("b.py", "a.py"));
  EXPECT_THAT(log.all(), HasSubstr("broken.py"));
}

// Whatever is at the store's place that is no store of ours is moved aside, never a reason
// for every later goal to fail, and the next writer builds a fresh store.
TEST_F(SummaryStoreTest, ADamagedStoreIsMovedAsideAndRebuilt) {
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  std::vector<Case> cases{
      {"not a database", [&] { std::ofstream(file) << std::string(4096, 'x'); }},
      {"another table", [&] { exec("CREATE TABLE other(x)"); }},
      {"a table of another shape", [&] { exec("CREATE TABLE summaries(k TEXT, v TEXT)"); }},
      {"a truncated database",
       [&] {
         {
           SummaryStore store(file, SummaryStore::Mode::READ_WRITE);
           for (int i = 0; i < 200; ++i) store.put("f" + std::to_string(i), {"c", record(std::string(500, 'r'))});
         }
         fs::resize_file(file, 1024 + 7);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& item : fs::directory_iterator(file.parent_path())) fs::remove(item.path());
    c.damage();
    LogCapture log("summary_store");
    EXPECT_TRUE(load_codebase_summaries().empty());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_THAT(log.all(), HasSubstr("moved aside"));
    int aside = 0;
    for (const auto& item : fs::directory_iterator(file.parent_path()))
      aside += item.path().filename().string().find(".damaged-") != std::string::npos;
    EXPECT_GE(aside, 1);
    SummaryStore(file, SummaryStore::Mode::READ_WRITE).put("new.py", {"c", record("N")});
    EXPECT_THAT(keys_of(load_codebase_summaries()), ElementsAre("new.py"));
  }
}

// A writer creates the store's file before its table commits; a second process that starts
// in between must see no store yet and leave the file to the writer, whose summaries would
// otherwise go to a file moved aside. Only a file with tables that are not ours is damaged.
TEST_F(SummaryStoreTest, AStoreStillBeingCreatedIsNoStoreYetAndStaysInPlace) {
  sqlite3* creator = nullptr;  // a writer's connection whose table has not committed yet
  struct Case {
    const char* name;
    std::function<void()> make;
    bool damaged;
  };
  const std::vector<Case> cases{
      {"a zero-length file", [&] { std::ofstream{file}; }, false},
      {"a database in WAL mode without any table", [&] { exec("PRAGMA journal_mode=WAL"); }, false},
      {"a writer's table not committed yet",
       [&] {
         ASSERT_EQ(sqlite3_open(file.c_str(), &creator), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(creator,
                                "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE;"
                                "CREATE TABLE summaries(path TEXT PRIMARY KEY, checksum TEXT, data TEXT);"
                                "INSERT INTO summaries VALUES ('a.py', 'c1', '{\"summary\":\"A\"}');",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
       },
       false},
      {"a table of another shape", [&] { exec("CREATE TABLE summaries(k TEXT, v TEXT)"); }, true},
      {"not a database", [&] { std::ofstream(file) << std::string(4096, 'x'); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& item : fs::directory_iterator(file.parent_path())) fs::remove(item.path());
    c.make();
    LogCapture log("summary_store");
    SummaryMap loaded;
    ASSERT_NO_THROW(loaded = load_codebase_summaries());
    EXPECT_TRUE(loaded.empty());
    EXPECT_EQ(fs::exists(file), !c.damaged);
    EXPECT_EQ(log.all().find("moved aside") != std::string::npos, c.damaged);
    if (creator) {
      // The writer's file is still the project's store once its table commits.
      EXPECT_EQ(sqlite3_exec(creator, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(creator);
      creator = nullptr;
      EXPECT_THAT(keys_of(load_codebase_summaries()), ElementsAre("a.py"));
    }
  }
}

// A writer of groups like the refresh: group g stores paths g/0 .. g/9 in one transaction and
// then reports g on the pipe; after `groups` groups it waits to be killed.
[[noreturn]] void write_groups(const fs::path& file, int report, int groups) {
  SummaryStore store(file, SummaryStore::Mode::READ_WRITE);
  for (int group = 0;; ++group) {
    while (group >= groups) pause();
    std::vector<std::pair<std::string, SummaryEntry>> entries;
    for (int i = 0; i < 10; ++i)
      entries.push_back({std::to_string(group) + "/" + std::to_string(i),
                         {"c" + std::to_string(group), record(std::string(300, 'a' + group % 26))}});
    store.put(entries);
    if (write(report, &group, sizeof group) != sizeof group) _exit(3);
  }
}

// A child process running write_groups, with the reading end of its pipe. It is killed and
// reaped at the latest when the test lets go of it.
class GroupWriter {
 public:
  GroupWriter(const fs::path& file, int groups) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    child_ = fork();
    if (child_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (child_ == 0) {
      close(pipe_ends[0]);
      write_groups(file, pipe_ends[1], groups);
    }
    close(pipe_ends[1]);
    reports_ = pipe_ends[0];
  }
  GroupWriter(const GroupWriter&) = delete;
  GroupWriter& operator=(const GroupWriter&) = delete;
  ~GroupWriter() {
    kill_and_reap();
    close(reports_);
  }

  /// The next group the writer reports committed, or -1 once it has ended.
  int next_report() {
    int group = 0;
    return read(reports_, &group, sizeof group) == sizeof group ? group : -1;
  }
  void kill_and_reap() {
    if (child_ <= 0) return;
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    child_ = -1;
  }

 private:
  pid_t child_ = -1;
  int reports_ = -1;
};

// Every group is whole or absent, groups are a prefix of the written ones, and every group
// the writer saw committed is there.
void expect_whole_groups(const SummaryMap& map, int last_reported) {
  std::map<int, int> counts;
  for (const auto& [path, entry] : map) {
    int group = std::stoi(path.substr(0, path.find('/')));
    EXPECT_EQ(entry.checksum, "c" + std::to_string(group));
    EXPECT_EQ(entry.data["summary"], std::string(300, 'a' + group % 26));
    ++counts[group];
  }
  for (const auto& [group, count] : counts) EXPECT_EQ(count, 10) << "group " << group;
  if (!counts.empty()) {
    EXPECT_EQ(counts.rbegin()->first + 1, static_cast<int>(counts.size()));
  }
  EXPECT_GE(static_cast<int>(counts.size()), last_reported + 1);
}

TEST_F(SummaryStoreTest, KillingTheWriterAtAnyMomentKeepsEveryCommittedGroup) {
  std::mt19937 random(20261217);
  for (int round = 0; round < 12; ++round) {
    for (const auto& item : fs::directory_iterator(file.parent_path())) fs::remove(item.path());
    GroupWriter writer(file, 100000);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution(0, 40000)(random)));
    writer.kill_and_reap();
    int last = -1;
    for (int group = writer.next_report(); group >= 0; group = writer.next_report()) last = group;
    SCOPED_TRACE("round " + std::to_string(round) + ", last committed group " + std::to_string(last));
    expect_whole_groups(load_codebase_summaries(), last);
    // And the store takes writes again.
    SummaryStore(file, SummaryStore::Mode::READ_WRITE).put("after", {"c", record("x")});
  }
}

TEST_F(SummaryStoreTest, ASecondProcessReadsWhileARefreshWrites) {
  GroupWriter writer(file, 400);
  ASSERT_EQ(writer.next_report(), 0);
  std::size_t largest = 0;
  // At least 50 reads, and on until the writer has got well along (on a busy machine it may
  // lag behind the reader).
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int reads = 0; reads < 50 || (largest < 100 && std::chrono::steady_clock::now() < give_up); ++reads) {
    SummaryMap map;
    ASSERT_NO_THROW(map = load_codebase_summaries());
    expect_whole_groups(map, 0);
    EXPECT_GE(map.size(), largest);
    largest = map.size();
  }
  writer.kill_and_reap();
  EXPECT_GT(largest, 10u);
}

fs::path companion(const fs::path& file, const char* suffix) {
  fs::path named = file;
  named += suffix;
  return named;
}

// Each file of `directory` by name with its bytes.
std::map<std::string, std::string> contents_of(const fs::path& directory) {
  std::map<std::string, std::string> contents;
  for (const auto& item : fs::directory_iterator(directory)) {
    std::ifstream in(item.path(), std::ios::binary);
    contents[item.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return contents;
}

std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(directory)) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A project initialised by another user, or checked out read-only: the store opens for
// reading with everything stored, its companions included, and a writer is refused in words
// that name the store. The test's user is root, so the modes count only in a thread that
// has dropped the capability to override them.
TEST_F(SummaryStoreTest, AStoreThisUserCannotWriteIsReadAndRefusesWriters) {
  struct Case {
    const char* name;
    // A killed writer leaves its -wal and -shm; a copy of its files may lack the -shm.
    enum { kNone, kClosed, kKilledWriter, kKilledWriterWithoutShm } store;
    bool directory_locked;
    bool files_locked;
    std::size_t entries;
    const char* project = "";  // a directory of the project that holds the store, when not its root
    const char* logged = "";   // what the log says of how the store was read
  };
  const Case cases[] = {
      {"directory and files read-only, a killed writer's -wal and -shm beside the store", Case::kKilledWriter, true,
       true, 20},
      {"directory and files read-only, a killed writer's -wal without its -shm", Case::kKilledWriterWithoutShm, true,
       true, 20, "", "read from its file and write-ahead log into memory"},
      {"directory read-only, the files writable, a killed writer's -wal without its -shm",
       Case::kKilledWriterWithoutShm, true, false, 20, "", "read from its file and write-ahead log into memory"},
      {"directory and file read-only, no -wal or -shm", Case::kClosed, true, true, 20},
      {"directory read-only, the file writable", Case::kClosed, true, false, 20},
      {"the file read-only in a writable directory", Case::kClosed, false, true, 20},
      {"no store yet in a read-only directory", Case::kNone, true, false, 0},
      // The immutable open names the file in a URI: no character of the path may read as
      // part of the URI.
      {"read-only, under a name with URI characters", Case::kClosed, true, true, 20, "a?b#c %41&immutable=0"},
  };
  const fs::path probe = project.write("probe.txt", "");
  fs::permissions(probe, fs::perms::owner_read);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path store =
        *c.project ? project.path() / c.project / file.parent_path().filename() / file.filename() : file;
    const fs::path directory = store.parent_path();
    fs::create_directories(directory);
    fs::permissions(directory, fs::perms::owner_all);
    for (const auto& item : fs::directory_iterator(directory)) fs::remove(item.path());
    if (c.store == Case::kClosed) {
      SummaryStore writer(store, SummaryStore::Mode::READ_WRITE);
      for (int group = 0; group < 2; ++group)
        for (int i = 0; i < 10; ++i)
          writer.put(std::to_string(group) + "/" + std::to_string(i),
                     {"c" + std::to_string(group), record(std::string(300, 'a' + group))});
    } else if (c.store == Case::kKilledWriter || c.store == Case::kKilledWriterWithoutShm) {
      GroupWriter writer(store, 2);
      for (int group = 0; group < 2; ++group) ASSERT_EQ(writer.next_report(), group);
      writer.kill_and_reap();
      ASSERT_THAT(names_in(directory), ElementsAre("summaries.db", "summaries.db-shm", "summaries.db-wal"));
      if (c.store == Case::kKilledWriterWithoutShm) fs::remove(companion(store, "-shm"));
    }
    if (c.files_locked)
      for (const auto& item : fs::directory_iterator(directory))
        fs::permissions(item.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (c.directory_locked) fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec);
    const std::map<std::string, std::string> before = contents_of(directory);

    SummaryMap loaded;
    std::optional<SummaryStoreError> refusal;
    std::string failure;
    LogCapture log("summary_store");
    const bool enforced = run_without_permission_override(probe, O_WRONLY, [&] {
      try {
        loaded = load_codebase_summaries(store);
        SummaryStore(store, SummaryStore::Mode::READ_WRITE).put("new.py", {"c", record("N")});
      } catch (const SummaryStoreError& e) {
        refusal = e;
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    fs::permissions(directory, fs::perms::owner_all);
    if (!enforced) GTEST_SKIP() << "file modes are not enforced for this process";

    EXPECT_EQ(failure, "");
    EXPECT_EQ(loaded.size(), c.entries);
    if (c.entries > 0) expect_whole_groups(loaded, 1);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_TRUE(refusal->read_only());
    EXPECT_EQ(std::string(refusal->what()),
              "The summary store " + store.string() + " is read-only: new summaries cannot be stored");
    if (c.directory_locked) {
      EXPECT_EQ(contents_of(directory), before);  // nothing made, nothing changed
    }
    if (*c.logged) {
      EXPECT_THAT(log.all(), HasSubstr(c.logged));
    }
    EXPECT_EQ(load_codebase_summaries(store).size(), c.entries);
  }
}

// A writer in rollback-journal mode (the mode of a store that an older version or another
// tool wrote) killed while it commits: every page of its last transaction is in the file
// already, and the journal that would undo them is still beside it. The file holds
// `committed` rows of earlier transactions and `unfinished` rows of that last one.
void leave_unfinished_transaction(const fs::path& file, int committed, int unfinished) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A VFS like the default one, but for the process killing itself where the commit
    // removes the journal.
    static sqlite3_vfs killing = *sqlite3_vfs_find(nullptr);
    static decltype(killing.xDelete) remove_file = killing.xDelete;
    static bool armed = false;
    killing.zName = "killed-while-committing";
    killing.xDelete = [](sqlite3_vfs* vfs, const char* name, int sync) {
      if (armed && std::string_view(name).ends_with("-journal")) raise(SIGKILL);
      return remove_file(vfs, name, sync);
    };
    if (sqlite3_vfs_register(&killing, 0) != SQLITE_OK) _exit(2);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, killing.zName) != SQLITE_OK)
      _exit(3);
    auto insert = [db](const std::string& prefix, int count) {
      for (int i = 0; i < count; ++i) {
        const std::string sql = "INSERT INTO summaries VALUES ('" + prefix + std::to_string(i) +
                                "', 'c', '{\"summary\":\"" + std::string(300, 's') + "\"}')";
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) _exit(4);
      }
    };
    if (sqlite3_exec(db,
                     "PRAGMA journal_mode=DELETE; "
                     "CREATE TABLE summaries(path TEXT PRIMARY KEY, checksum TEXT, data TEXT)",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      _exit(5);
    insert("committed/", committed);
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) _exit(6);
    insert("unfinished/", unfinished);
    armed = true;
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    _exit(7);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended with status " << WEXITSTATUS(status);
  ASSERT_GT(fs::file_size(companion(file, "-journal")), 0u);
}

// The rows of a transaction that never committed are never read as summaries. A process
// that may write the store undoes the transaction; one that may not cannot, and its read
// fails in words that say why, so the store is neither read wrong nor moved aside.
TEST_F(SummaryStoreTest, AnUnfinishedTransactionIsNeverRead) {
  struct Case {
    const char* name;
    bool directory_locked;
    bool files_locked;
    bool readable;  // by the user who cannot write what is locked
  };
  const Case cases[] = {
      {"directory and files writable", false, false, true},
      {"directory and files read-only", true, true, false},
      // The file can be put right, but not the journal removed: it stays hot.
      {"directory read-only, the files writable", true, false, false},
      {"the files read-only in a writable directory", false, true, false},
  };
  const fs::path probe = project.write("probe.txt", "");
  fs::permissions(probe, fs::perms::owner_read);
  const fs::path directory = file.parent_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(directory, fs::perms::owner_all);
    for (const auto& item : fs::directory_iterator(directory)) fs::remove(item.path());
    leave_unfinished_transaction(file, 1, 1999);
    if (c.files_locked)
      for (const auto& item : fs::directory_iterator(directory))
        fs::permissions(item.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (c.directory_locked) fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec);

    std::optional<SummaryMap> loaded;
    std::optional<SummaryStoreError> refusal;
    const bool enforced = run_without_permission_override(probe, O_WRONLY, [&] {
      try {
        loaded = load_codebase_summaries(file);
      } catch (const SummaryStoreError& e) {
        refusal = e;
      }
    });
    fs::permissions(directory, fs::perms::owner_all);
    if (!enforced) GTEST_SKIP() << "file modes are not enforced for this process";

    ASSERT_TRUE(fs::exists(file));
    if (c.readable) {
      ASSERT_TRUE(loaded.has_value()) << refusal->what();
      EXPECT_THAT(keys_of(*loaded), ElementsAre("committed/0"));
    } else {
      ASSERT_FALSE(loaded.has_value()) << loaded->size() << " entries read";
      ASSERT_TRUE(refusal.has_value());
      EXPECT_TRUE(refusal->read_only());
      EXPECT_THAT(refusal->what(), HasSubstr("stopped in the middle of a transaction"));
    }
    // Once a user who may write it opens it, the transaction is undone.
    EXPECT_THAT(keys_of(load_codebase_summaries(file)), ElementsAre("committed/0"));
  }
}

// Where the damaged file cannot be moved aside (a directory of another user), it stays, and
// the project still opens with no summaries.
TEST_F(SummaryStoreTest, ADamagedStoreThatCannotBeMovedAsideGivesAnEmptyMap) {
  std::ofstream(file) << std::string(4096, 'x');
  fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  const fs::path probe = project.write("probe.txt", "");
  fs::permissions(probe, fs::perms::owner_read);
  LogCapture log("summary_store");
  std::optional<SummaryMap> loaded;
  const bool enforced = run_without_permission_override(probe, O_WRONLY, [&] {
    try {
      loaded = load_codebase_summaries(file);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  fs::permissions(file.parent_path(), fs::perms::owner_all);
  if (!enforced) GTEST_SKIP() << "file modes are not enforced for this process";
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->empty());
  EXPECT_THAT(names_in(file.parent_path()), ElementsAre("summaries.db"));
  EXPECT_THAT(log.all(), HasSubstr("stays in place"));
}

}  // namespace
}  // namespace drovik
