#pragma once

// A project on disk, the application, and a fake OpenAI service that answers summary requests
// the way the model would: a record per file shown, a free-text chunk summary, or whatever a
// test scripts instead (failures, foreign paths, slow answers).

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "fake_app.h"
#include "llm/fake_services.h"
#include "summaries/summary_requests.h"
#include "temp_dir.h"

namespace drovik::testing {

/// What the fake saw in one summary request.
struct SummaryAsk {
  enum class Kind { GROUP, FILE, COMBINE, CHUNK };
  Kind kind;
  std::vector<std::string> paths;  // the files shown (group), or the one file
  std::string prompt;
};

inline Json summary_of(const std::string& path) {
  Json record = Json::object();
  record["summary"] = "About " + path;
  record["short_summary"] = "short " + path;
  record["dependencies"] = Json::array();
  record["functions"] = Json::array();
  return record;
}

inline SummaryAsk read_ask(const Exchange& e) {
  SummaryAsk ask;
  ask.prompt = e.json["messages"][0]["content"].get<std::string>();
  std::string schema;
  if (e.json.contains("response_format")) schema = e.json["response_format"]["json_schema"]["name"];
  const std::string& p = ask.prompt;
  if (schema == "Summaries") {
    ask.kind = SummaryAsk::Kind::GROUP;
    const std::string header = "FILE CONTENTS\n=============\n\n";
    std::size_t at = p.find(header) + header.size();
    while (at < p.size()) {
      std::size_t fence = p.find("\n```\n", at);
      if (fence == std::string::npos) break;
      ask.paths.push_back(p.substr(at, fence - at));
      std::size_t end = p.find("\n```\n\n", fence + 5);
      if (end == std::string::npos) break;
      at = end + 6;
    }
  } else if (schema == "FileSummaryModel" && p.find("\n\nFilepath: ") != std::string::npos) {
    ask.kind = SummaryAsk::Kind::FILE;
    std::size_t from = p.find("\n\nFilepath: ") + 12;
    ask.paths.push_back(p.substr(from, p.find("\n\n```\n", from) - from));
  } else if (schema == "FileSummaryModel") {
    ask.kind = SummaryAsk::Kind::COMBINE;
    std::size_t from = p.find("large file (") + 12;
    ask.paths.push_back(p.substr(from, p.find("). Combine", from) - from));
  } else {
    ask.kind = SummaryAsk::Kind::CHUNK;
    std::size_t from = p.find(" from the file: ") + 16;
    ask.paths.push_back(p.substr(from, p.find(".\nIf the file chunk", from) - from));
  }
  return ask;
}

/// The fake model. `script` may answer a request itself (a failure, another answer); else
/// the model's normal answer goes out, after `edit_group` for group answers.
class FakeSummariser {
 public:
  explicit FakeSummariser(FakeLlmService& service) : service_(service) {
    service_.reply_with([this](const Exchange& e) { return answer(e); });
  }
  // A request still being answered runs `script`: it must end before the script goes.
  ~FakeSummariser() { service_.stop(); }
  FakeSummariser(const FakeSummariser&) = delete;
  FakeSummariser& operator=(const FakeSummariser&) = delete;

  std::function<std::optional<Reply>(const SummaryAsk&, int nth)> script;
  std::function<void(const SummaryAsk&, Json& records)> edit_group;

  std::vector<SummaryAsk> asks() const {
    std::lock_guard lock(mutex_);
    return asks_;
  }
  std::vector<SummaryAsk> asks(SummaryAsk::Kind kind) const {
    std::vector<SummaryAsk> found;
    for (const SummaryAsk& ask : asks())
      if (ask.kind == kind) found.push_back(ask);
    return found;
  }

 private:
  Reply answer(const Exchange& e) {
    SummaryAsk ask = read_ask(e);
    int nth;
    {
      std::lock_guard lock(mutex_);
      asks_.push_back(ask);
      nth = static_cast<int>(asks_.size());
    }
    if (script)
      if (auto reply = script(ask, nth)) return *reply;
    auto body = [&](const std::string& content) {
      return Reply{200, openai_dialect(FakeServices::kOpenaiKey).text_body(e, content, 100, 20).dump()};
    };
    switch (ask.kind) {
      case SummaryAsk::Kind::GROUP: {
        Json records = Json::array();
        for (const std::string& path : ask.paths) {
          Json record = summary_of(path);
          record["filepath"] = path;
          records.push_back(record);
        }
        if (edit_group) edit_group(ask, records);
        return body(Json{{"summaries", records}}.dump());
      }
      case SummaryAsk::Kind::FILE:
      case SummaryAsk::Kind::COMBINE:
        return body(summary_of(ask.paths.front()).dump());
      case SummaryAsk::Kind::CHUNK:
        return body("summary of a chunk of " + ask.paths.front());
    }
    return Reply{500, "{}"};
  }

  FakeLlmService& service_;
  mutable std::mutex mutex_;
  std::vector<SummaryAsk> asks_;
};

inline Reply service_failure() { return openai_error(500, "server_error", "The server had an error"); }

/// A file node of a tree.
inline Json file_node(const std::string& name, std::int64_t tokens = 10, const std::string& mime = "text/plain") {
  return Json{{"name", name}, {"type", "file"}, {"mime", mime}, {"tokens", tokens}};
}

/// A project directory that is the working directory, its application and the fake model.
class SummaryProject : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedCwd cwd{dir.path()};
  FakeServices services;
  FakeApp app;  // after the working directory: it takes it as the project root
  FakeSummariser model{services.openai};
  std::vector<double> waits;  // what the retry policy waited

  // Each attempt of the summaries' policy is one request here: the client's own retries are
  // the providers' tests' subject.
  SummaryProject() { services.retries.set_max_retries(0); }

  /// A configuration that records its waits instead of sleeping.
  DigestConfig config(int workers = 4, int retries = 3) {
    DigestConfig c;
    c.max_workers = workers;
    c.max_retries = retries;
    c.rate_limit_delay = 1.0;
    c.timing.wait = [this](double seconds, std::stop_token stop) {
      std::lock_guard lock(waits_mutex_);
      waits.push_back(seconds);
      return !stop.stop_requested();
    };
    c.timing.uniform = [](double low, double high) { return low + (high - low) / 2; };
    return c;
  }

  /// Writes the files and makes the application's tree list them (flat paths with "/" make
  /// directories).
  void project(const std::vector<std::pair<std::string, std::string>>& files, std::int64_t tokens = 10) {
    Json root{{"name", ""}, {"type", "directory"}, {"children", Json::array()}};
    for (const auto& [path, contents] : files) {
      dir.write(path, contents);
      Json* at = &root;
      std::string rest = path;
      for (std::size_t slash; (slash = rest.find('/')) != std::string::npos; rest = rest.substr(slash + 1)) {
        std::string name = rest.substr(0, slash);
        Json* found = nullptr;
        for (Json& child : (*at)["children"])
          if (child["name"] == name) found = &child;
        if (!found) {
          (*at)["children"].push_back(Json{{"name", name}, {"type", "directory"}, {"children", Json::array()}});
          found = &(*at)["children"].back();
        }
        at = found;
      }
      (*at)["children"].push_back(file_node(rest, tokens));
    }
    app.codebase_structure = root;
  }

 private:
  std::mutex waits_mutex_;
};

}  // namespace drovik::testing
