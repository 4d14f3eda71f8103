#include "summaries/source_digests.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/text.h"
#include "base/work_pool.h"
#include "codebase/tree_scan.h"
#include "llm/tokens.h"
#include "log_capture.h"
#include "permissions.h"
#include "summaries/summary_store.h"
#include "summary_fixture.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::Reply;
using ::testing::StartsWith;
using testing::SummaryAsk;
using testing::SummaryProject;
using ::testing::UnorderedElementsAreArray;

std::vector<std::string> keys_of(const SummaryMap& map) {
  std::vector<std::string> keys;
  for (const auto& [path, entry] : map) keys.push_back(path);
  return keys;
}

const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// ---- Change detection

class ChangeDetectionTest : public SummaryProject {};

TEST_F(ChangeDetectionTest, ListsNewAndChangedTextFilesAndWritesTheirChecksums) {
  project({{"new.txt", "new"},
           {"same.txt", "same"},
           {"changed.txt", "v2"},
           {"empty.txt", ""},
           {"blank-entry.txt", "b"},
           {"no-checksum.txt", "c"},
           {"src/image.png", "\x89PNG"}});
  app.codebase_structure["children"][6]["children"][0]["mime"] = "image/png";
  app.codebase_structure["children"][2].erase("tokens");
  SummaryMap map;
  map.set("same.txt", {*gen_checksum("same.txt"), Json{{"summary", "kept"}}});
  map.set("changed.txt", {"0000", Json{{"summary", "old"}}});
  map.set("blank-entry.txt", {});
  map.set("no-checksum.txt", {"", Json{{"summary", "data only"}}});
  std::vector<PendingFile> pending = get_files_to_summarise(app, map);
  std::vector<std::string> paths;
  for (const PendingFile& file : pending) paths.push_back(file.rel_path);
  EXPECT_THAT(paths, ElementsAre("new.txt", "changed.txt", "empty.txt", "blank-entry.txt", "no-checksum.txt"));
  EXPECT_EQ(pending[1].tokens, 0);  // no tokens in its node
  EXPECT_EQ(pending[0].tokens, 10);
  EXPECT_EQ(map.find("empty.txt")->checksum, kEmptySha256);
  EXPECT_TRUE(map.find("new.txt")->data.is_null());
  EXPECT_EQ(map.find("changed.txt")->data["summary"], "old");  // data kept, checksum replaced
  EXPECT_EQ(map.find("changed.txt")->checksum, *gen_checksum("changed.txt"));
  EXPECT_EQ(map.find("same.txt")->data["summary"], "kept");
  EXPECT_FALSE(map.contains("src/image.png"));
}

TEST_F(ChangeDetectionTest, LinksAreHashedThroughTheirTargetOnlyInsideTheProject) {
  testing::TempDir outside;
  outside.write("secret.txt", "secret");
  project({{"real.txt", "real"}, {"gone.txt", "x"}});
  fs::create_symlink(dir.path() / "real.txt", dir.path() / "inside-link.txt");
  fs::create_symlink(outside.path() / "secret.txt", dir.path() / "outside-link.txt");
  fs::remove(dir.path() / "gone.txt");
  for (const char* name : {"inside-link.txt", "outside-link.txt"})
    app.codebase_structure["children"].push_back(testing::file_node(name));
  SummaryMap map;
  LogCapture log("source_digests");
  std::vector<PendingFile> pending = get_files_to_summarise(app, map);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[1].rel_path, "inside-link.txt");
  EXPECT_EQ(map.find("inside-link.txt")->checksum, map.find("real.txt")->checksum);
  EXPECT_FALSE(map.contains("outside-link.txt"));
  EXPECT_FALSE(map.contains("gone.txt"));
  EXPECT_THAT(log.all(), HasSubstr("outside-link.txt"));
}

// The same through a real scan: the scan types a link by what it leads to, so a link to a
// text file of the project is a text file too, hashed through the link.
TEST_F(ChangeDetectionTest, AScannedLinkToATextFileIsListedWithItsTargetsChecksum) {
  dir.write("real.txt", "plain words\n");
  fs::create_symlink("real.txt", dir.path() / "link.txt");
  app.codebase_structure = tree_scan(app);
  SummaryMap map;
  std::vector<PendingFile> pending = get_files_to_summarise(app, map);
  std::vector<std::string> paths;
  for (const PendingFile& file : pending) paths.push_back(file.rel_path);
  EXPECT_THAT(paths, ElementsAre("link.txt", "real.txt"));
  ASSERT_TRUE(map.contains("link.txt"));
  EXPECT_EQ(map.find("link.txt")->checksum, map.find("real.txt")->checksum);
}

TEST_F(ChangeDetectionTest, AFailingListingNamesItsCause) {
  project({{"a.txt", "a"}});
  app.codebase_structure["children"].push_back(Json{{"name", "odd"}, {"type", "file"}, {"mime", 5}});
  app.codebase_structure["children"].push_back(Json::array());  // no node at all
  SummaryMap map;
  try {
    get_files_to_summarise(app, map);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("Problem finding files to summarise: "));
  }
}

TEST_F(ChangeDetectionTest, ChecksumsOfFilesAndTheirFailures) {
  dir.write("empty", "");
  dir.write("abc", "abc");
  EXPECT_EQ(gen_checksum("empty"), kEmptySha256);
  EXPECT_EQ(gen_checksum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(gen_checksum("abc", "md5"), "900150983cd24fb0d6963f7d28e17f72");
  LogCapture log("source_digests");
  EXPECT_EQ(gen_checksum("missing"), std::nullopt);
  EXPECT_EQ(gen_checksum("missing", "no-such-hash"), std::nullopt);
  EXPECT_THAT(log.at(spdlog::level::warn), ElementsAre("Checksum generation: File \"missing\" not found."));
  EXPECT_THAT(log.at(spdlog::level::err), ElementsAre("Checksum generation: Unsupported algorithm \"no-such-hash\"."));
  fs::create_directory(dir.path() / "adir");
  EXPECT_THROW(gen_checksum("adir"), std::system_error);
}

// ---- The refresh

class RefreshTest : public SummaryProject {
 protected:
  fs::path store_file() const { return dir.path() / settings().CODEBASE_SUMMARIES_DB; }
  SummaryMap stored() const { return load_codebase_summaries(store_file()); }
  std::vector<std::string> printed() const {
    std::vector<std::string> lines;
    for (const auto& entry : app.entries()) lines.push_back(entry.text);
    return lines;
  }
  std::vector<std::pair<std::string, std::string>> files(int count, const std::string& prefix = "f") {
    std::vector<std::pair<std::string, std::string>> made;
    for (int i = 0; i < count; ++i)
      made.push_back({prefix + std::to_string(i) + ".txt", "contents " + std::to_string(i)});
    return made;
  }
};

TEST_F(RefreshTest, SummarisesEveryPendingFileWithNumberedProgressAndStoresThem) {
  project(files(12));
  SummaryMap map = source_digests(app, config());
  std::vector<std::string> lines = printed();
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "\nNew/modified files to index and analyse: 12\n");
  EXPECT_EQ(app.entries()[0].style, "bold");
  std::set<std::string> paths;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string number = (i < 10 ? "0" : "") + std::to_string(i);
    EXPECT_THAT(lines[i], StartsWith("[" + number + "/12] Analysed: f"));
    paths.insert(lines[i].substr(lines[i].find("f")));
  }
  EXPECT_EQ(paths.size(), 12u);
  EXPECT_EQ(map.size(), 12u);
  EXPECT_EQ(keys_of(app.codebase_summaries), keys_of(map));
  SummaryMap in_store = stored();
  EXPECT_EQ(in_store.size(), 12u);
  for (const auto& [path, entry] : in_store) {
    EXPECT_EQ(entry.data["filepath"], path);
    EXPECT_EQ(entry.checksum, *gen_checksum(path));
    EXPECT_EQ(map.find(path)->data, entry.data);
  }
  // 12 files of 10 tokens: one group under the budget, one request.
  EXPECT_EQ(model.asks().size(), 1u);

  // Nothing changed: no heading, no request.
  std::size_t asked = model.asks().size();
  source_digests(app, config());
  EXPECT_EQ(printed().size(), 13u);
  EXPECT_EQ(model.asks().size(), asked);

  // One file changes, one goes: one request, one line, the stale key purged.
  dir.write("f3.txt", "new contents");
  fs::remove(dir.path() / "f5.txt");
  app.codebase_structure["children"].erase(5);
  LogCapture log("source_digests");
  map = source_digests(app, config());
  EXPECT_THAT(printed().back(), "[1/1] Analysed: f3.txt");
  EXPECT_EQ(printed()[13], "\nNew/modified files to index and analyse: 1\n");
  EXPECT_FALSE(map.contains("f5.txt"));
  EXPECT_FALSE(stored().contains("f5.txt"));
  EXPECT_EQ(stored().size(), 11u);
  EXPECT_THAT(log.at(spdlog::level::info), ::testing::Contains(HasSubstr("f5.txt")));
}

TEST_F(RefreshTest, RecordsAreAcceptedOnlyForTheirOwnGroupAndTheRestAskedOneByOne) {
  project(files(4));
  std::vector<std::pair<std::string, std::string>> more = files(2, "g");
  for (const auto& [path, contents] : more) {
    dir.write(path, contents);
    app.codebase_structure["children"].push_back(testing::file_node(path, 10));
  }
  DigestConfig c = config(1);
  c.batch_token_limit = 30;  // groups of three: f0 f1 f2 | f3 g0 g1
  // The first group's answer claims another group's file, a file outside the project, one
  // path twice, and leaves out f1.
  model.edit_group = [](const SummaryAsk& ask, Json& records) {
    if (ask.paths.front() != "f0.txt") return;
    Json f0 = records[0], f2 = records[2];
    Json foreign = testing::summary_of("g0.txt"), outside = testing::summary_of("../x.txt");
    foreign["filepath"] = "g0.txt";
    outside["filepath"] = "../x.txt";
    foreign["summary"] = "WRONG";
    Json twice = f0;
    twice["summary"] = "second copy";
    records = Json::array({f0, foreign, outside, twice, f2});
  };
  SummaryMap map = source_digests(app, c);
  std::vector<std::string> lines = printed();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1], "[1/6] Analysed: f0.txt");
  EXPECT_EQ(lines[2], "[2/6] Analysed: f2.txt");
  EXPECT_EQ(lines[6], "[6/6] Analysed: f1.txt");  // asked on its own after every group
  EXPECT_EQ(map.find("f0.txt")->data["summary"], "About f0.txt");
  EXPECT_EQ(map.find("g0.txt")->data["summary"], "About g0.txt");
  EXPECT_FALSE(map.contains("../x.txt"));
  std::vector<SummaryAsk> singles = model.asks(SummaryAsk::Kind::FILE);
  ASSERT_EQ(singles.size(), 1u);
  EXPECT_THAT(singles[0].paths, ElementsAre("f1.txt"));
  EXPECT_EQ(stored().size(), 6u);
}

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) count += entry.is_directory() ? 1 : 0;
  return count;
}

// A pool's threads all start before its first task does, so the count seen while a request
// is answered holds every one of them: with 2,000 workers allowed, three files must still
// take no more than a thread each in either phase.
TEST_F(RefreshTest, NoPhaseStartsMoreThreadsThanItHasTasks) {
  project(files(3));
  model.edit_group = [](const SummaryAsk&, Json& records) { records.erase(records.begin() + 1, records.end()); };
  const std::size_t before = threads_of_this_process();
  std::mutex mutex;
  std::vector<std::size_t> seen;
  model.script = [&](const SummaryAsk&, int) -> std::optional<Reply> {
    std::lock_guard lock(mutex);
    seen.push_back(threads_of_this_process());
    return std::nullopt;
  };
  source_digests(app, config(2000));
  EXPECT_EQ(model.asks(SummaryAsk::Kind::GROUP).size(), 1u);
  EXPECT_EQ(model.asks(SummaryAsk::Kind::FILE).size(), 2u);
  ASSERT_EQ(seen.size(), 3u);
  // The fake service's own connection threads come on top; never thousands.
  for (std::size_t count : seen) EXPECT_LT(count, before + 3 + 50);
}

// A byte that is not UTF-8 in a file name shows as U+FFFD: dropped, the line would name a
// file that does not exist.
TEST_F(RefreshTest, ProgressLinesShowUndecodableBytesOfANameAsReplacementCharacters) {
  project({{"ok.txt", "ok"}, {"src/bad\xffname.txt", "bad"}});
  source_digests(app, config());
  EXPECT_THAT(printed(), ElementsAre("\nNew/modified files to index and analyse: 2\n", "[1/2] Analysed: ok.txt",
                                     "[2/2] Analysed: src/bad\xEF\xBF\xBDname.txt"));
}

TEST_F(RefreshTest, AGroupThatFailsEndsTheRunKeepingEveryAnswerThatArrived) {
  project(files(9));
  DigestConfig c = config(1, 2);
  c.batch_token_limit = 30;  // three groups, asked one after another on one thread
  model.script = [](const SummaryAsk& ask, int) -> std::optional<Reply> {
    if (ask.kind == SummaryAsk::Kind::GROUP && ask.paths.front() == "f3.txt") return testing::service_failure();
    return std::nullopt;
  };
  SummaryMap before;
  before.set("old.txt", {});
  app.codebase_summaries = before;
  LogCapture log("source_digests");
  try {
    source_digests(app, c);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("Problem generating summaries: Exception processing group with files "
                                     "['f3.txt', 'f4.txt', 'f5.txt']: RetryError: summarise_group_worker failed "
                                     "after 2 attempts"));
    EXPECT_THAT(e.what(), HasSubstr("The server had an error"));
  }
  // The first group is stored; the third was never asked for, since no request starts
  // after a failure.
  EXPECT_THAT(keys_of(stored()), ElementsAre("f0.txt", "f1.txt", "f2.txt"));
  EXPECT_EQ(model.asks().size(), 3u);
  EXPECT_THAT(keys_of(app.codebase_summaries), ElementsAre("old.txt"));
  // The next run asks only for what is missing.
  model.script = nullptr;
  source_digests(app, config());
  EXPECT_EQ(stored().size(), 9u);
}

// With the client's production retries, a group that always fails is sent as often as the
// summaries' policy has attempts, which is what its error line says.
TEST_F(RefreshTest, AFailingGroupIsSentAsOftenAsThePolicysAttempts) {
  services.retries.set_max_retries(ServiceRetryPolicy{}.max_retries);
  project(files(2));
  model.script = [](const SummaryAsk&, int) -> std::optional<Reply> { return testing::service_failure(); };
  try {
    source_digests(app, config(1, 3));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("summarise_group_worker failed after 3 attempts"));
  }
  EXPECT_EQ(model.asks(SummaryAsk::Kind::GROUP).size(), 3u);
  EXPECT_EQ(model.asks().size(), 3u);
}

TEST_F(RefreshTest, AnswersThatArriveAfterAFailureAreStillStored) {
  project(files(4));
  DigestConfig c = config(2, 1);
  c.batch_token_limit = 20;  // f0 f1 | f2 f3
  std::promise<void> failed_once;
  std::shared_future<void> failure_seen = failed_once.get_future().share();
  model.script = [&](const SummaryAsk& ask, int) -> std::optional<Reply> {
    if (ask.paths.front() == "f0.txt") {
      failed_once.set_value();
      return testing::service_failure();
    }
    failure_seen.wait();  // the slow group answers after the other has failed
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return std::nullopt;
  };
  EXPECT_THROW(source_digests(app, c), std::runtime_error);
  EXPECT_THAT(keys_of(stored()), ElementsAre("f2.txt", "f3.txt"));
}

TEST_F(RefreshTest, ALargeFileMissingAChunkIsStoredWithoutChecksumAndAskedAgain) {
  LlmModel small = LlmModel::GPT_4o_MINI;
  small.context_window = 3100;
  small.max_output_tokens = 100;
  std::string text;
  for (int i = 0; i < 1200; ++i) text += " w" + std::to_string(i % 97);
  project({{"big.txt", text}}, 3000);
  DigestConfig c = config();
  c.model = &small;
  model.script = [](const SummaryAsk& ask, int) -> std::optional<Reply> {
    if (ask.kind == SummaryAsk::Kind::CHUNK && ask.prompt.find("chunk 2 of") != std::string::npos)
      return testing::service_failure();
    return std::nullopt;
  };
  source_digests(app, c);
  ASSERT_TRUE(stored().contains("big.txt"));
  EXPECT_EQ(stored().find("big.txt")->checksum, "");
  EXPECT_EQ(stored().find("big.txt")->data["filepath"], "big.txt");
  model.script = nullptr;
  std::size_t asked = model.asks().size();
  source_digests(app, c);
  EXPECT_GT(model.asks().size(), asked);
  EXPECT_EQ(stored().find("big.txt")->checksum, *gen_checksum("big.txt"));
}

// Removing the inner "<|endoftext|>" forms the outer one. Such a file (a tokenizer's own test
// data) once made counting throw, so its request failed every attempt, the refresh failed,
// and the file stayed pending for every later run.
TEST_F(RefreshTest, AFileWhoseTextFormsASpecialTokenIsSummarisedLikeAnyOther) {
  project(files(2));
  source_digests(app, config());
  dir.write("tokenizer_test.py", "<|endo<|endoftext|>ftext|>");
  app.codebase_structure["children"].push_back(testing::file_node("tokenizer_test.py"));

  SummaryMap map = source_digests(app, config());
  ASSERT_TRUE(map.contains("tokenizer_test.py"));
  EXPECT_EQ(map.find("tokenizer_test.py")->data["summary"], "About tokenizer_test.py");
  EXPECT_EQ(stored().find("tokenizer_test.py")->checksum, *gen_checksum("tokenizer_test.py"));
  ASSERT_EQ(model.asks(SummaryAsk::Kind::FILE).size(), 1u);  // asked once, alone, never retried
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(printed().back(), "[1/1] Analysed: tokenizer_test.py");
}

TEST_F(RefreshTest, WithoutPendingFilesOrStoreTheRunStillCompletes) {
  project({});
  LogCapture log("source_digests");
  SummaryMap map = source_digests(app, config());
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(printed().empty());
  EXPECT_TRUE(fs::is_directory(store_file().parent_path()));
  EXPECT_EQ(log.at(spdlog::level::err).size(), 1u);  // the store's keys could not be read
}

TEST_F(RefreshTest, ADamagedStoreIsRebuilt) {
  project(files(2));
  fs::create_directories(store_file().parent_path());
  std::ofstream(store_file()) << "this is no database";
  source_digests(app, config());
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(RefreshTest, AStoreTwoLevelsDownCannotBeMade) {
  Settings s = settings();
  s.CODEBASE_SUMMARIES_DB = "one/two/summaries.db";
  replace_settings_for_testing(s);
  project(files(1));
  try {
    source_digests(app, config());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("Problem generating summaries: "));
  }
  EXPECT_TRUE(printed().empty());
}

// File names are outside text: one may hold a terminal's escape sequence, a line break
// followed by what looks like a log line of its own, or a bidirectional override. The scan
// and the refresh log each name escaped, on the one line that names it.
TEST_F(RefreshTest, FileNamesReachTheLogEscapedWhateverTheyHold) {
  const std::string forged = "x\x1b]0;pwned\x07\n2026-12-17 17:00:00.000 [error] [app] FORGED.txt";
  const std::string reversed = "evil\xe2\x80\xaetxt.exe";
  const std::string stale = "gone\x1b[2J\n2026-12-17 17:00:01.000 [error] [app] STALE.txt";
  dir.write(forged, "forged words\n");
  dir.write("sub/" + reversed, "reversed words\n");
  dir.write("plain.txt", "plain words\n");
  fs::create_directories(store_file().parent_path());
  SummaryStore(store_file(), SummaryStore::Mode::READ_WRITE).put(stale, {"c", testing::summary_of(stale)});

  LogCapture log({"tree_scan", "source_digests", "drovik.source_digests", "summary_store"});
  app.codebase_structure = tree_scan(app);
  source_digests(app, config());

  const std::vector<LogCapture::Line> lines = log.lines();
  for (const LogCapture::Line& line : lines) {
    SCOPED_TRACE(::testing::PrintToString(line.text));
    EXPECT_EQ(line.text.find_first_of("\x1b\x07"), std::string::npos);
    EXPECT_EQ(line.text.find("\xe2\x80\xae"), std::string::npos);
    for (const std::string& piece : split(line.text, '\n')) EXPECT_FALSE(piece.starts_with("2026-12-17"));
  }
  const std::string all = log.all();
  EXPECT_THAT(all, HasSubstr("Getting token count for " + escape_controls((dir.path() / forged).string()) + "\n"));
  EXPECT_THAT(all, HasSubstr("Getting token count for " + (dir.path() / "sub").string() + "/evil\\u202etxt.exe\n"));
  EXPECT_THAT(all, HasSubstr("from the store: " + escape_controls(stale) + "\n"));
  EXPECT_TRUE(stored().contains(forged));
}

// A project initialised by another user: a refresh with nothing to store completes, and one
// that would have to store ends before its first request, naming the read-only store.
TEST_F(RefreshTest, AStoreThisUserCannotWriteIsUsedUntilASummaryMustBeStored) {
  project(files(3));
  source_digests(app, config());
  const std::size_t asked = model.asks().size(), lines = printed().size();
  const fs::path directory = store_file().parent_path();
  for (const auto& item : fs::directory_iterator(directory))
    fs::permissions(item.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec);
  const fs::path probe = dir.write("probe.txt", "");
  fs::permissions(probe, fs::perms::owner_read);

  std::size_t unchanged_run = 0;
  std::string refusal;
  const bool enforced = testing::run_without_permission_override(probe, O_WRONLY, [&] {
    try {
      unchanged_run = source_digests(app, config()).size();
      dir.write("f1.txt", "changed contents");
      source_digests(app, config());
    } catch (const std::exception& e) {
      refusal = e.what();
    }
  });
  fs::permissions(directory, fs::perms::owner_all);
  if (!enforced) GTEST_SKIP() << "file modes are not enforced for this process";

  EXPECT_EQ(unchanged_run, 3u);
  EXPECT_EQ(refusal, "Problem generating summaries: The summary store " + store_file().string() +
                         " is read-only: new summaries cannot be stored");
  EXPECT_EQ(model.asks().size(), asked);
  EXPECT_EQ(printed().size(), lines);
  EXPECT_EQ(stored().size(), 3u);
}

// The second group's answer is held until the run has ended, or for a minute: a run that waited
// for it takes that minute, however fast or slow the machine.
TEST_F(RefreshTest, AStopEndsTheRunPromptlyWithEveryFinishedGroupKept) {
  project(files(6));
  DigestConfig c = config(1);
  c.batch_token_limit = 20;  // three groups, one after another
  std::stop_source stop;
  c.stop = stop.get_token();
  std::promise<void> run_ended;
  std::shared_future<void> answer_may_come = run_ended.get_future().share();
  model.script = [stop, answer_may_come](const SummaryAsk& ask, int) mutable -> std::optional<Reply> {
    if (ask.paths.front() == "f2.txt") {
      // The user quits while the second group's answer is slow to come.
      stop.request_stop();
      answer_may_come.wait_for(std::chrono::minutes(1));
    }
    return std::nullopt;
  };
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(source_digests(app, c), OperationCancelled);
  auto took = std::chrono::steady_clock::now() - started;
  run_ended.set_value();
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_THAT(keys_of(stored()), ElementsAre("f0.txt", "f1.txt"));
  EXPECT_EQ(model.asks().size(), 2u);
  EXPECT_TRUE(app.codebase_summaries.empty());
}

// The refresh that "/init" and a goal run takes the application's stop: Ctrl+Q abandons the
// request under way instead of waiting for its answer.
TEST_F(RefreshTest, TheSettingsRunEndsWhenTheApplicationCloses) {
  project(files(3));
  model.script = [&](const SummaryAsk&, int) -> std::optional<Reply> {
    app.close();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the answer would still come
    return std::nullopt;
  };
  EXPECT_THROW(source_digests(app), OperationCancelled);
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(app.codebase_summaries.empty());
}

// The application of a forked refresh: tells the parent through a pipe of each file stored.
// A progress line is printed once its group's transaction has committed.
class ReportingApp : public testing::FakeApp {
 public:
  explicit ReportingApp(int pipe) : pipe_(pipe) {}
  using FakeApp::print;
  void print(std::string text, std::string style) override {
    if (text.starts_with("[")) {
      char stored = 's';
      if (write(pipe_, &stored, 1) != 1) _exit(3);
    }
    FakeApp::print(std::move(text), std::move(style));
  }

 private:
  int pipe_;
};

// A refresh killed at any moment leaves a store that opens, whose groups are each whole or
// absent, and which the next refresh completes.
//
// Each round places its kill by the refresh's progress, never by the clock: the fake model
// answers the round's first `answered` requests and holds every later one, and the parent kills
// the child as soon as the child reports `stored` groups in the store. While the answers after
// those are still being stored, the kill falls in the middle of their writes; where none are
// left to store, it falls on a refresh waiting for the model. Either way the store then holds
// between `stored` and `answered` whole groups.
TEST_F(RefreshTest, KillingARefreshAtAnyMomentKeepsEveryFinishedGroup) {
  constexpr int kFiles = 30;
  constexpr auto kDeadline = std::chrono::seconds(60);  // only a hang takes this long
  // What the fake model shares with the handlers of its requests. A killed child's request
  // can still reach the fake after the next round began: the round in every file's text
  // tells it apart.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int round = -1;
    int answered = 0;  // requests of the round to answer; later ones are held
    int asked = 0;     // requests of the round received
    int holding = 0;   // handlers holding a request back
    std::set<int> asked_groups;
  };
  auto gate = std::make_shared<Gate>();
  auto marker = [](int round) { return "(round " + std::to_string(round) + ")"; };
  model.script = [gate, marker](const SummaryAsk& ask, int) -> std::optional<Reply> {
    std::unique_lock lock(gate->mutex);
    const int round = gate->round;
    if (ask.prompt.find(marker(round)) == std::string::npos) return testing::service_failure();
    gate->asked_groups.insert(std::stoi(ask.paths.front().substr(1)) / 3);
    if (++gate->asked <= gate->answered) {
      gate->changed.notify_all();
      return std::nullopt;
    }
    ++gate->holding;
    gate->changed.notify_all();
    gate->changed.wait_for(lock, std::chrono::minutes(1), [&] { return gate->round != round; });
    --gate->holding;
    gate->changed.notify_all();
    return testing::service_failure();
  };
  DigestConfig c = config(3);
  c.batch_token_limit = 30;  // ten groups of three: f0-f2, f3-f5, ...
  count_tokens("the child inherits the loaded tokenizer", "gpt-4o-mini");
  auto open_gate = [&](int round, int answered) {
    std::lock_guard lock(gate->mutex);
    gate->round = round;
    gate->answered = answered;
    gate->asked = 0;
    gate->asked_groups.clear();
    gate->changed.notify_all();
  };
  auto begin_round = [&](int round, int answered) {
    std::vector<std::pair<std::string, std::string>> made = files(kFiles);
    for (auto& [path, contents] : made) contents += " " + marker(round);
    project(made);
    open_gate(round, answered);
  };

  struct Round {
    int stored;    // groups the child reports stored before the kill
    int answered;  // requests the model answers
  };
  const Round rounds[] = {{0, 0}, {0, 2}, {1, 1}, {1, 3}, {2, 6}, {5, 10}, {7, 9}, {9, 10}, {10, 10}, {4, 5}};
  for (int round = 0; round < static_cast<int>(std::size(rounds)); ++round) {
    const auto [stored_groups, answered] = rounds[round];
    SCOPED_TRACE("round " + std::to_string(round) + ": killed after " + std::to_string(stored_groups) +
                 " groups stored of " + std::to_string(answered) + " answered");
    fs::remove_all(store_file().parent_path());
    begin_round(round, answered);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(report[0]);
      ReportingApp reporting(report[1]);
      reporting.codebase_structure = app.codebase_structure;
      try {
        source_digests(reporting, c);
      } catch (...) {
        _exit(2);
      }
      _exit(0);
    }
    close(report[1]);

    // The kill point: the refresh has asked the model, and `stored_groups` groups are stored.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    bool asked;
    {
      std::unique_lock lock(gate->mutex);
      asked = gate->changed.wait_until(lock, deadline, [&] { return gate->asked > 0; });
    }
    int files_stored = 0;
    while (asked && files_stored < 3 * stored_groups) {
      pollfd ready{report[0], POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      char bytes[64];
      ssize_t got = 0;
      if (left.count() > 0 && poll(&ready, 1, static_cast<int>(left.count())) == 1)
        got = read(report[0], bytes, sizeof bytes);
      if (got <= 0) break;  // the child ended, or it hangs
      files_stored += static_cast<int>(got);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(report[0]);
    {
      // The held requests are let go, so no handler outlives the round.
      std::unique_lock lock(gate->mutex);
      gate->round = -1;
      gate->changed.notify_all();
      gate->changed.wait_until(lock, deadline, [&] { return gate->holding == 0; });
    }
    ASSERT_TRUE(asked) << "the refresh never asked the model";
    ASSERT_GE(files_stored, 3 * stored_groups) << "the refresh stopped reporting stored files";

    SummaryMap kept;
    ASSERT_NO_THROW(kept = stored());
    std::map<int, int> per_group;
    for (const auto& [path, entry] : kept) {
      EXPECT_EQ(entry.data["filepath"], path);
      EXPECT_EQ(entry.checksum, *gen_checksum(path));
      ++per_group[std::stoi(path.substr(1)) / 3];
    }
    for (const auto& [group, count] : per_group) EXPECT_EQ(count, 3) << "group " << group;
    EXPECT_GE(kept.size(), 3u * stored_groups);  // every group reported stored is kept
    EXPECT_LE(kept.size(), 3u * answered);       // and no group the model did not answer
  }
  // The next refresh asks only for the groups that the last kill left out.
  std::set<int> missing = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (const auto& [path, entry] : stored()) missing.erase(std::stoi(path.substr(1)) / 3);
  open_gate(static_cast<int>(std::size(rounds)) - 1, kFiles);
  source_digests(app, c);
  EXPECT_EQ(stored().size(), 30u);
  std::lock_guard lock(gate->mutex);
  EXPECT_EQ(gate->asked_groups, missing);
}

}  // namespace
}  // namespace drovik
