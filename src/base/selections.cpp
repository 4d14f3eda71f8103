/*
 * Checks selected paths against the scanned file tree and the real project root, then renders kept
 * files as fenced blocks for prompts. filter_selections normalises each raw path, retrying with
 * backslashes as separators, keeps only known tree files, and resolves links to drop those landing
 * outside the canonical root. get_file_contents repeats that containment check before reading each
 * file.
 */
#include "base/selections.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "base/app.h"
#include "base/env.h"
#include "base/logger.h"
#include "base/read_file.h"
#include "base/text.h"
#include "base/tree.h"
#include "base/utf8.h"

namespace drovik {
namespace fs = std::filesystem;

namespace {

const auto& log() {
  static const auto logger = get_logger("selections");
  return logger;
}

// Collapses ".", empty parts and ".." lexically: "a/./b/../c/" gives "a/c", while "../x",
// "a/../.." and a path that collapses to nothing give nullopt.
std::optional<std::string> normalise_selection(std::string_view raw) {
  raw = strip(raw);
  if (raw.empty() || raw.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t slash = raw.find('/', start);
    if (slash == std::string_view::npos) slash = raw.size();
    std::string_view part = raw.substr(start, slash - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;  // leaves the project
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::string joined;
  for (std::string_view part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

// Compares whole path elements, so "/p/rootx" is not inside "/p/root" although it shares that text
// as a prefix.
bool is_inside(const fs::path& candidate, const fs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // the empty last element of a root with a trailing slash
    if (c == candidate.end() || *c != *r) return false;
  }
  return true;
}

// The fence is one backtick longer than the longest run of backticks in the contents, and at least
// three, so no line of the file can close it; a run of five gives six.
std::string fence_for(std::string_view contents) {
  std::size_t longest = 0, run = 0;
  for (char c : contents) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

}  // namespace

std::vector<std::string> filter_selections(const std::vector<std::string>& paths, const Json& tree,
                                           const fs::path& project_root) {
  std::vector<std::string> files = get_all_files(tree);
  std::unordered_set<std::string> known(files.begin(), files.end());
  std::error_code error;
  const fs::path root =
      fs::weakly_canonical(fs::absolute(project_root.empty() ? fs::current_path() : project_root), error);
  if (error)
    throw std::runtime_error("Cannot resolve the project root " + project_root.string() + ": " + error.message());
  std::unordered_set<std::string> kept_once;
  std::vector<std::string> kept;
  for (const std::string& raw : paths) {
    // A NUL cuts the name short in every system call, so the file reached would not be the
    // one named.
    if (raw.find('\0') != std::string::npos) {
      log()->warn("selection holding a NUL dropped");
      continue;
    }
    std::optional<std::string> path = normalise_selection(raw);
    // Backslashes are tried as separators only when the path as given names no known file.
    if ((!path || !known.count(*path)) && raw.find('\\') != std::string::npos) {
      std::string forward = raw;
      std::replace(forward.begin(), forward.end(), '\\', '/');
      path = normalise_selection(forward);
    }
    if (!path || !known.count(*path)) {
      log()->info("selection dropped: {}", escape_controls(raw));
      continue;
    }
    // The tree lists links as the scan found them; one may lead out of the project, and the
    // prompts would then carry a file from elsewhere.
    const fs::path resolved = fs::weakly_canonical(root / *path, error);
    if (error || !is_inside(resolved, root)) {
      log()->warn("selection outside the project dropped: {}", escape_controls(raw));
      continue;
    }
    // Duplicates are compared after normalisation, so "a/b" and "./a//b" keep only the first.
    if (kept_once.insert(*path).second) kept.push_back(std::move(*path));
  }
  return kept;
}

std::vector<std::string> filter_selections(const std::vector<std::string>& paths) {
  const App& app = get_app();
  return filter_selections(paths, app.codebase_structure, app.project_root);
}

std::string get_file_contents(const std::vector<std::string>& paths, const fs::path& project_root) {
  std::error_code error;
  const fs::path root = fs::weakly_canonical(fs::absolute(project_root), error);
  if (error)
    throw std::runtime_error("Cannot resolve the project root " + project_root.string() + ": " + error.message());
  std::string out;
  for (const std::string& path : paths) {
    // The check is repeated because this function takes any paths, whether filtered or not.
    fs::path resolved = fs::weakly_canonical(root / path, error);
    if (error || !is_inside(resolved, root)) {
      log()->warn("file outside the project skipped: {}", escape_controls(path));
      continue;
    }
    if (!fs::is_regular_file(resolved, error)) {
      log()->warn("not a regular file, skipped: {}", escape_controls(path));
      continue;
    }
    std::string contents;
    try {
      // Invalid UTF-8 is dropped before the text enters a prompt; a read failure skips only this
      // file.
      contents = drop_invalid_utf8(read_file(resolved));
    } catch (const std::exception& failure) {
      log()->warn("unreadable file skipped: {}: {}", escape_controls(path), escape_controls(failure.what()));
      continue;
    }
    if (!out.empty()) out += '\n';
    std::string fence = fence_for(contents);
    out += "## " + path + "\n" + fence + "\n" + contents;
    // The closing fence needs its own line, so a missing final newline is added; empty contents
    // already sit after the opening fence's newline.
    if (!contents.empty() && contents.back() != '\n') out += '\n';
    out += fence + "\n";
  }
  return out;
}

std::string print_clarification(const Json& items) {
  // Strings are taken as they are, other values as their JSON text, and a missing or null key as
  // an empty string.
  auto text_of = [](const Json& item, const char* key) -> std::string {
    if (!item.is_object()) return {};
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  std::string out;
  if (!items.is_array()) return out;
  for (const Json& item : items) {
    if (!out.empty()) out += "\n\n";
    out += "Q: " + text_of(item, "question") + "\nA: " + text_of(item, "answer");
  }
  return out;
}

}  // namespace drovik
