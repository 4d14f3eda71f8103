#include "codebase/repo_brief.h"

#include <stdexcept>
#include <utility>

#include "base/enums.h"
#include "base/json_values.h"
#include "base/patterns.h"
#include "base/tree.h"
#include "llm/tokens.h"

namespace drovik {
namespace {

using Entry = SummaryMap::value_type;

struct Form {
  bool include_dependencies;
  bool include_functions;
  bool use_short_summary;

  bool compact() const { return use_short_summary && !include_dependencies && !include_functions; }
};

constexpr Form kFullForm{true, true, false};
constexpr Form kWithoutDependencies{false, true, false};
constexpr Form kSummaryOnly{false, false, false};
constexpr Form kCompact{false, false, true};

/// The structure section: its header element and one element per tree line.
std::string structure_section(const Json& dir_structure) {
  std::string text = "# Codebase File Structure\n";
  for (const std::string& line : build_tree(dir_structure)) {
    text += '\n';
    text += line;
  }
  return text;
}

/// A target file as a pattern that matches that very path and nothing else: file names such
/// as "[id].tsx", "a*b.py" or "!notes.md" would otherwise read as globs or negations, leaving
/// the target listed and dropping other files instead, and a top-level "main.py" would drop
/// every "main.py" below it.
std::string literal_pattern(std::string_view path) {
  std::string pattern = "/";
  pattern.reserve(path.size() + 1);
  for (char c : path) {
    if (std::string_view("\\*?[]!# \t\r\n").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

/// The entries the summaries section lists, in the map's order. Target files are excluded
/// like ignored paths, before the focus patterns are consulted.
std::vector<const Entry*> listed_entries(const SummaryMap& summaries, const std::vector<std::string>& target_files,
                                         const std::vector<std::string>& focus,
                                         const std::vector<std::string>& ignore) {
  std::vector<std::string> excluded;
  excluded.reserve(target_files.size() + ignore.size());
  for (const std::string& path : target_files) excluded.push_back(literal_pattern(path));
  excluded.insert(excluded.end(), ignore.begin(), ignore.end());
  const PatternSet excluded_set(excluded);
  const PatternSet focus_set(focus);
  std::vector<const Entry*> listed;
  for (const Entry& entry : summaries) {
    if (excluded_set.match(entry.first)) continue;
    if (!focus_set.match(entry.first)) continue;
    listed.push_back(&entry);
  }
  return listed;
}

[[noreturn]] void malformed(const std::string& path, const std::string& what) {
  throw std::runtime_error("summary of " + path + ": " + what);
}

/// A list of the record, or nullptr when it is absent, null or empty.
const Json* nonempty_list(const Json& record, const char* key, const std::string& path) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return nullptr;
  if (!it->is_array()) malformed(path, std::string("\"") + key + "\" is not a list");
  return it->empty() ? nullptr : &*it;
}

void append_block(std::string& out, const std::string& path, const Json& record, Form form) {
  const char* summary_key = form.use_short_summary ? "short_summary" : "summary";
  std::string summary;
  if (auto it = record.find(summary_key); it != record.end()) {
    if (!it->is_string()) malformed(path, std::string("\"") + summary_key + "\" is not a text");
    summary = it->get<std::string>();
  }
  out += "\n\n## ";
  out += path;
  out += "\n\n**File Summary**:\n";
  out += summary;
  if (form.include_dependencies) {
    if (const Json* dependencies = nonempty_list(record, "dependencies", path)) {
      out += "\n\n**Dependencies**:";
      for (const Json& dependency : *dependencies) {
        out += "\n  - ";
        out += plain_text(dependency);
      }
    }
  }
  if (form.include_functions) {
    if (const Json* functions = nonempty_list(record, "functions", path)) {
      out += "\n\n**Functions:**";
      for (const Json& function : *functions) {
        if (!function.is_object()) malformed(path, "a function item is not a mapping");
        auto name = function.find("name");
        auto text = function.find("summary");
        out += "\n  - **";
        out += name == function.end() ? std::string("Unnamed function") : plain_text(*name);
        out += "**: ";
        if (text != function.end()) out += plain_text(*text);
      }
    }
  }
  out += '\n';  // the end-of-block element, which is empty
}

std::string render(const std::string& structure, const std::vector<const Entry*>& listed, Form form) {
  std::string out = structure;
  out += "\n\n---\n\n# Codebase File Summaries";
  static const Json kEmptyRecord = Json::object();
  for (const Entry* entry : listed) {
    const std::string& path = entry->first;
    const Json& data = entry->second.data;
    if (!data.is_null() && !data.is_object()) malformed(path, "the record is not a mapping");
    const Json& record = data.is_null() ? kEmptyRecord : data;
    if (form.compact()) {
      auto short_summary = record.find("short_summary");
      out += "\n`";
      out += path;
      out += "`: ";
      if (short_summary != record.end()) out += plain_text(*short_summary);
    } else {
      append_block(out, path, record, form);
    }
  }
  return out;
}

}  // namespace

std::string _build_description_string(const Json& dir_structure, const SummaryMap& summaries,
                                      const DescriptionOptions& options) {
  std::string structure = structure_section(dir_structure);
  if (options.exclude_summaries) return structure;
  Form form{options.include_dependencies, options.include_functions, options.use_short_summary};
  return render(structure, listed_entries(summaries, options.target_files, options.focus, options.ignore), form);
}

std::string repo_brief(const Json& dir_structure, const SummaryMap& summaries, const BriefOptions& options,
                       const TokenCounter& count_tokens) {
  std::string structure = structure_section(dir_structure);
  if (options.exclude_summaries) return structure;
  // The filters and the tree do not change between rungs, so they are worked out once.
  std::vector<const Entry*> listed = listed_entries(summaries, options.target_files, options.focus, options.ignore);
  if (options.minimal) return render(structure, listed, kCompact);
  for (Form form : {kFullForm, kWithoutDependencies, kSummaryOnly}) {
    std::string text = render(structure, listed, form);
    if (count_tokens(text) <= options.max_tokens) return text;
  }
  return render(structure, listed, kCompact);
}

std::string repo_brief(const Json& dir_structure, const SummaryMap& summaries, const BriefOptions& options) {
  // Each count is only compared with the budget, so it may stop once it passes it: a whole
  // count of a large project's forms costs seconds.
  return repo_brief(dir_structure, summaries, options, [&options](std::string_view text) {
    return drovik::count_tokens(text, LlmModel::GPT_4o_MINI.name(), options.max_tokens);
  });
}

}  // namespace drovik
