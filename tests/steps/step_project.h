#pragma once

// A small project on disk with its scanned tree and summaries, and the issue records the
// step tests build prompts from.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/app.h"
#include "base/json.h"
#include "base/summary_map.h"
#include "temp_dir.h"

namespace drovik::testing {

inline Json file_node(const std::string& name) {
  return {{"name", name}, {"type", "file"}, {"mime", "text/plain"}, {"tokens", 10}};
}
inline Json dir_node(const std::string& name, Json children) {
  return {{"name", name}, {"type", "directory"}, {"children", std::move(children)}};
}

/// The project: README.md, docs/café.md, src/app.py, src/util.py, tests/test_app.py, with a
/// summary for each. Its files hold braces, which a log call that took the prompt as its
/// format would choke on.
class StepProject {
 public:
  StepProject() {
    write("README.md", "# Demo\n");
    write("docs/caf\u00e9.md", "Caf\u00e9 notes\n");
    write("src/app.py", "from util import greet\n\nprint(greet('{name}'))\n");
    write("src/util.py", "def greet(name):\n    return f'hi {name}'\n");
    write("tests/test_app.py", "import app\n");
  }

  const std::filesystem::path& root() const { return dir_.path(); }

  static Json tree() {
    return dir_node("", {file_node("README.md"), dir_node("docs", {file_node("caf\u00e9.md")}),
                         dir_node("src", {file_node("app.py"), file_node("util.py")}),
                         dir_node("tests", {file_node("test_app.py")})});
  }

  static SummaryMap summaries() {
    SummaryMap map;
    auto add = [&map](const std::string& path, const std::string& summary, const std::string& short_summary,
                      Json dependencies, Json functions) {
      map.set(path, SummaryEntry{"0", Json{{"summary", summary},
                                           {"short_summary", short_summary},
                                           {"dependencies", std::move(dependencies)},
                                           {"functions", std::move(functions)}}});
    };
    add("README.md", "Explains the demo.", "Readme.", Json::array(), Json::array());
    add("src/app.py", "Prints a greeting.", "Entry point.", Json::array({"src/util.py"}), Json::array());
    add("src/util.py", "Greeting helpers.", "Helpers.", Json::array(),
        Json::array({Json{{"name", "greet"}, {"summary", "Returns 'hi {name}'."}}}));
    add("tests/test_app.py", "Tests the app.", "App tests.", Json::array({"src/app.py"}), Json::array());
    add("docs/caf\u00e9.md", "Notes about caf\u00e9s.", "Notes.", Json::array(), Json::array());
    return map;
  }

  /// Points `app` at the project.
  void install(App& app) const {
    app.project_root = root();
    app.codebase_structure = tree();
    app.codebase_summaries = summaries();
  }

 private:
  void write(const std::string& relative, const std::string& text) const {
    std::filesystem::path path = dir_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  TempDir dir_;
};

/// The issue record as the pipeline builds it for a goal without directives.
inline Json fresh_issue(const std::string& goal) {
  Json issue{{"goal", goal},
             {"files", Json::array()},
             {"focus", Json::array({"**"})},
             {"ignore", Json::array()},
             {"full_auto", false}};
  issue["user_lists"] = Json{{"files", Json::array()}, {"focus", Json::array({"**"})}, {"ignore", Json::array()}};
  return issue;
}

/// Two answered clarification questions, the second answer spanning lines.
inline Json answered_questions() {
  return Json::array({Json{{"question", "Should the flag be optional?"}, {"answer", "Yes."}},
                      Json{{"question", "What is the default name?"}, {"answer", "World\nor the user's login"}}});
}

/// The text of tests/steps/data/`name`, byte for byte.
inline std::string golden(const std::string& name) {
  const char* dir = std::getenv("DROVIK_TEST_DATA");
  if (dir == nullptr) throw std::runtime_error("DROVIK_TEST_DATA is not set");
  std::ifstream in(std::filesystem::path(dir) / name, std::ios::binary);
  if (!in) throw std::runtime_error("no golden file " + name);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace drovik::testing
