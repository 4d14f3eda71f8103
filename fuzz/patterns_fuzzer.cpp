// Ignore patterns as they come from .gitignore files, project configurations and LLM answers:
// every line of the input is a pattern and also a path to test, beside a few fixed paths.
//
// A set without "!" patterns is matched on a fast path (bare names looked up together, the
// other rules in any order); one "!" pattern anywhere sends every path down the general path,
// where the last matching rule decides. A negation that can never match must change nothing,
// so both paths have to agree on every path, as a directory and as a file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/patterns.h"
#include "check.h"

namespace {

// No path below holds a line feed: every one is a line of the input or a fixed path. A line
// feed inside a pattern is no blank that its trimming removes, so this stays a negation of a
// name no path has, and a literal path ("!" and all) that no path is.
constexpr std::string_view kNeverMatches = "!never\nmatched";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  const drovik::PatternSet patterns(lines);
  std::vector<std::string> with_negation = lines;
  with_negation.emplace_back(kNeverMatches);
  const drovik::PatternSet general(with_negation);

  std::vector<std::string> paths = {"a", "a/b", "a/b/c.txt", ".", "./a", ".hidden/x", "src//main.cpp"};
  for (const std::string& line : lines) {
    paths.push_back(line);
    paths.push_back(line + "/x");  // beneath a directory that a line names
  }
  for (const std::string& path : paths) {
    for (bool is_directory : {false, true}) {
      drovik::fuzz::require(patterns.match(path, is_directory) == general.match(path, is_directory),
                            "a negation that matches nothing changes no match");
    }
  }
  return 0;
}
