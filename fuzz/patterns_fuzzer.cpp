// Ignore patterns as they come from .gitignore files, project configurations and LLM answers:
// every line of the input is a pattern and also a path to test, beside a few fixed paths.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  drovik::PatternSet patterns(lines);
  std::vector<std::string> paths = {"a", "a/b", "a/b/c.txt", ".", "./a", ".hidden/x", "src//main.cpp"};
  paths.insert(paths.end(), lines.begin(), lines.end());
  for (const std::string& path : paths) {
    volatile bool matched = patterns.match(path);
    (void)matched;
  }
  return 0;
}
