#pragma once

// The goal text and the issue record built from it.
//
//   auto [goal, options, full_auto] = parse_user_input(text);
//   app.issue = brief_builder(app, text);  // after the tree of this goal has been scanned
//
// A goal text is free text with, anywhere in it, the directives #file(pattern),
// #file-focus(pattern), #focus(pattern), #ignore(pattern) and #full-auto, and at its end an
// optional options block: everything after the first line that holds only "[option]" or
// "[options]" (any case, white space around and inside the brackets) is YAML with the lists
// "files", "focus" and "ignore". White space is Unicode white space throughout.
//
// Pure functions apart from the log: any thread. Parsing takes time in proportion to the
// text's length, whatever it holds (a pasted log may carry tens of thousands of directives).

#include <string>
#include <string_view>
#include <vector>

#include "base/issue_record.h"
#include "base/json.h"

namespace drovik {

class App;

struct ParsedGoal {
  std::string goal;  // without the options block, #full-auto and the pattern directives
  Json options;      // a mapping that always holds "files", "focus" and "ignore" as lists
  bool full_auto = false;
};

/// Splits a goal text. An options block that cannot be read counts as empty (a warning in
/// the log). Throws std::runtime_error when the block is not a mapping, or when "files",
/// "focus" or "ignore" is neither a list of texts, a single text (read as a one-entry list)
/// nor null.
ParsedGoal parse_user_input(std::string_view user_input);

/// The files of `app.codebase_structure` that match one of `file_patterns` and none of
/// `ignore_patterns`, each once, in tree order.
std::vector<std::string> get_files(const App& app, const std::vector<std::string>& file_patterns,
                                   const std::vector<std::string>& ignore_patterns);

/// The issue record of a new goal: the goal, its three lists, the full-auto flag and
/// `user_lists` (copies of the three lists as built). Throws what parse_user_input throws.
IssueRecord brief_builder(const App& app, std::string_view user_input);

}  // namespace drovik
