/*
 * Tests check_for_update and version_probe against a RecordingService that answers as the package
 * index and a FakeApp that collects what would be shown. Before each test, the fixture writes
 * fresh settings that point at the index and at a numbered log file, then turns on debug logging.
 * Tests read that file back after flushing every spdlog logger. A four-entry notice must appear
 * only when the index reports a strictly newer version. Every failure, from network errors to
 * unusable JSON, must leave the app untouched and add only a log record.
 */
#include "telemetry/version_probe.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "base/env.h"
#include "base/logger.h"
#include "fake_app.h"
#include "recording_service.h"
#include "temp_dir.h"
#include "version.h"

namespace drovik {
namespace {

using testing::FakeApp;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordingService;
using testing::ScriptedReply;

class VersionProbeTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    get_logger("version_probe");  // made before setup, so setup gives it the debug level
    // One temporary directory holds the log files of every test in the suite; it is freed in
    // TearDownTestSuite, so it outlives all tests.
    log_dir = new testing::TempDir;
  }
  static void TearDownTestSuite() { delete log_dir; }

  // Each test starts pointed at the recording index, on the JSON path the probe is expected to
  // request.
  void SetUp() override { use_index(index.url() + "/pypi/drovik/json"); }
  // Gives each call its own log file, so one test's records never appear in another's read. For
  // example, the third call in the suite writes 3.log. setup_logging runs after the settings are
  // replaced so that it opens the new file.
  void use_index(const std::string& url) {
    Settings s;
    s.PACKAGE_INDEX_URL = url;
    s.LOG_FILE = (log_dir->path() / (std::to_string(++run) + ".log")).string();
    replace_settings_for_testing(s);
    setup_logging("debug");
    log_file = s.LOG_FILE;
  }
  std::string log() {
    // Flushes every registered logger first; without this, buffered records would be missing from
    // the file read below.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::ifstream in(log_file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Replies 200 with the given text placed in info.version, the field the probe reads.
  void index_says(const std::string& version) { index.reply(200, R"({"info":{"version":")" + version + R"("}})"); }

  // run is static, so file numbers keep growing across the tests of the suite instead of
  // restarting.
  static inline testing::TempDir* log_dir = nullptr;
  static inline int run = 0;
  std::string log_file;
  RecordingService index;
  FakeApp app;
};

TEST_F(VersionProbeTest, ANewerVersionGetsTheFourEntryNotice) {
  index_says("1.2.1");
  check_for_update("1.2.0");
  auto entries = app.entries();
  // Three plain entries plus the upgrade line make four. The upgrade line is checked through
  // styled_texts as two parts with different styles.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].text, "\nA new version of drovik is available!");
  EXPECT_EQ(entries[0].style, "bold yellow");
  EXPECT_EQ(entries[1].text, "   Current version: 1.2.0");
  EXPECT_EQ(entries[1].style, "yellow");
  EXPECT_EQ(entries[2].text, "   Latest version:  1.2.1");
  EXPECT_EQ(entries[2].style, "yellow");
  ASSERT_EQ(app.styled_texts().size(), 1u);
  ASSERT_EQ(app.styled_texts()[0].size(), 2u);
  EXPECT_EQ(app.styled_texts()[0][0].text, "   To upgrade, run: ");
  EXPECT_EQ(app.styled_texts()[0][0].style, "yellow");
  EXPECT_EQ(app.styled_texts()[0][1].text, std::string(upgrade_command()));
  EXPECT_EQ(app.styled_texts()[0][1].style, "bold green");
  EXPECT_THAT(upgrade_command(), HasSubstr("drovik"));

  // Exactly one GET must reach the index, on the path set in SetUp.
  auto request = index.only_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/pypi/drovik/json");
  std::string text = log();
  EXPECT_THAT(text, HasSubstr("Current drovik version: 1.2.0"));
  EXPECT_THAT(text, HasSubstr("Latest drovik version on Kitvault: 1.2.1"));
}

TEST_F(VersionProbeTest, TheNoticeAppearsOnlyForAStrictlyNewerVersion) {
  struct Case {
    const char* installed;
    const char* latest;
    bool notice;
  };
  // Notices follow PackageVersion ordering, not text. 1.2 equals 1.2.0, so it gives no notice, and
  // differently cased or prefixed spellings of the same version give none either. A post release,
  // a local label, a higher epoch, or the final release after an rc each count as newer.
  const Case cases[] = {
      {"1.2.0", "1.2", false},        {"1.2.0", "1.2.1", true},    {"1.3.0.dev1", "1.2.9", false},
      {"1.2.0", "1.2.0.post1", true}, {"1.2.0", "1.3.0rc1", true}, {"1.2.0rc1", "1.2.0", true},
      {"1.2.0", "1.2.0+local", true}, {"2.0", "1!0.1", true},      {"1.2.0", "1.2.0-RC1", false},
      {"v1.2.0", "V1.2.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.installed) + " vs " + c.latest);
    // A new FakeApp for each case, read below, so entries from earlier cases are not counted.
    FakeApp fresh;
    index_says(c.latest);
    check_for_update(c.installed);
    auto entries = fresh.entries();
    ASSERT_EQ(entries.size(), c.notice ? 4u : 0u);
    if (c.notice) {
      EXPECT_EQ(entries[1].text, std::string("   Current version: ") + c.installed);  // as read, not normalised
      EXPECT_EQ(entries[2].text, std::string("   Latest version:  ") + c.latest);
    }
  }
}

TEST_F(VersionProbeTest, FailuresGoOnlyToTheLog) {
  struct Case {
    const char* name;
    std::function<void(VersionProbeTest&)> arrange;
    const char* record;
  };
  // Accepts connections and then hangs up, which gives a network error different from a refused
  // connection. It lives for the whole loop because one case points at it.
  testing::SilentListener hangs_up(testing::SilentListener::Mode::hang_up);
  // Each case pairs a setup with the log record it must leave. The groups are: network errors,
  // HTTP statuses including a redirect, bodies that cannot be parsed into a version, and bodies
  // without a non-empty info.version.
  const std::vector<Case> cases = {
      {"refused", [](VersionProbeTest& t) { t.use_index(testing::refused_url()); },
       "warning version_probe [*] Network error checking for updates: "},
      {"hung up", [&](VersionProbeTest& t) { t.use_index(hangs_up.url()); },
       "warning version_probe [*] Network error checking for updates: "},
      {"404", [](VersionProbeTest& t) { t.index.reply(404, "{}"); }, "HTTP error checking for updates: 404"},
      {"500", [](VersionProbeTest& t) { t.index.reply(500, "oops"); }, "HTTP error checking for updates: 500"},
      {"redirect", [](VersionProbeTest& t) { t.index.reply(301, ""); }, "HTTP error checking for updates: 301"},
      {"not json",
       [](VersionProbeTest& t) {
         t.index.reply(ScriptedReply{200, "<html>", "text/html"});
       },
       "error version_probe [*] An unexpected error occurred while checking for updates: "},
      {"info null", [](VersionProbeTest& t) { t.index.reply(200, R"({"info":null})"); },
       "An unexpected error occurred while checking for updates: "},
      {"not an object", [](VersionProbeTest& t) { t.index.reply(200, R"(["1.0"])"); },
       "An unexpected error occurred while checking for updates: "},
      {"not a version", [](VersionProbeTest& t) { t.index_says("latest"); },
       "An unexpected error occurred while checking for updates: "},
      {"no info", [](VersionProbeTest& t) { t.index.reply(200, R"({"releases":{}})"); },
       "warning version_probe [*] Could not find version info in Kitvault response."},
      {"no version", [](VersionProbeTest& t) { t.index.reply(200, R"({"info":{"name":"drovik"}})"); },
       "Could not find version info in Kitvault response."},
      {"empty version", [](VersionProbeTest& t) { t.index_says(""); },
       "Could not find version info in Kitvault response."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp fresh;
    // Points back at the recording index before each case, because some setups point elsewhere;
    // this also gives the case its own log file.
    use_index(index.url() + "/pypi/drovik/json");
    c.arrange(*this);
    EXPECT_NO_THROW(check_for_update("1.2.0"));
    EXPECT_TRUE(fresh.entries().empty());
    std::string text = log();
    std::string record = c.record;
    // "[*]" stands for the thread id in the record's prefix.
    std::size_t star = record.find("[*]");
    // When "[*]" is present, the text before and after it is matched separately. star + 4 skips
    // the three marker characters and the space after them.
    if (star == std::string::npos) {
      EXPECT_THAT(text, HasSubstr(record));
    } else {
      EXPECT_THAT(text, HasSubstr(record.substr(0, star)));
      EXPECT_THAT(text, HasSubstr(record.substr(star + 4)));
    }
    // Even when the check fails, the installed version is logged.
    EXPECT_THAT(text, HasSubstr("Current drovik version: 1.2.0"));
  }
}

TEST_F(VersionProbeTest, NotInstalledSendsNothing) {
  // An empty installed version ends the check before any request is sent.
  check_for_update("");
  EXPECT_TRUE(index.requests().empty());
  EXPECT_TRUE(app.entries().empty());
  EXPECT_THAT(log(), HasSubstr("Could not determine current drovik version. Is it installed correctly?"));
}

TEST_F(VersionProbeTest, AStalledIndexIsGivenUpWithinItsTimeLimit) {
  // The stalled listener never answers, so the check returns only because the request has a time
  // limit.
  testing::SilentListener stalled(testing::SilentListener::Mode::stall);
  use_index(stalled.url());
  check_for_update("1.2.0");
  EXPECT_TRUE(app.entries().empty());
  EXPECT_THAT(log(), HasSubstr("Network error checking for updates: "));
}

TEST_F(VersionProbeTest, TheInstalledVersionIsTheProgramsOwn) {
  index_says("999.0");
  // version_probe supplies the installed version itself, so the notice must show DROVIK_VERSION.
  version_probe();
  auto entries = app.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].text, std::string("   Current version: ") + DROVIK_VERSION);
}

TEST(VersionProbeWithoutApp, LogsAndSendsNothing) {
  RecordingService index;
  Settings s;
  s.PACKAGE_INDEX_URL = index.url();
  replace_settings_for_testing(s);
  // With no app set, the check must neither throw nor send a request.
  set_app(nullptr);
  EXPECT_NO_THROW(check_for_update("1.0"));
  EXPECT_TRUE(index.requests().empty());
}

}  // namespace
}  // namespace drovik
