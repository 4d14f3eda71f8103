#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/summary_map.h"

namespace drovik {

/// The default token budget of the codebase description.
inline constexpr std::size_t MAX_DESC_TOKENS = 750000;

/// Which files the summaries section lists, and the budget.
struct BriefOptions {
  std::vector<std::string> target_files{};  // never listed
  std::vector<std::string> focus{"**"};     // only paths matching one of these are listed
  std::vector<std::string> ignore{};        // paths matching one of these are not listed
  std::size_t max_tokens = MAX_DESC_TOKENS;
  bool exclude_summaries = false;  // the structure section alone
  bool minimal = false;            // one line per file with its short summary
};

/// Counts the tokens of a whole description text. Only its comparison with the budget
/// matters: a count above the budget may be any number above it.
using TokenCounter = std::function<std::size_t(std::string_view text)>;

/// The codebase description for one prompt: "# Codebase File Structure" with the whole tree
/// drawn by `build_tree`, then (unless `exclude_summaries`) "# Codebase File Summaries" with
/// one entry per summary that no target file or ignore pattern matches and a focus pattern
/// does, in the map's order. With `exclude_summaries` or `minimal` that form is returned
/// uncounted; otherwise the richest of the full form, the form without dependencies and the
/// summary-only form whose count (in the encoding of the identifier of LlmModel::GPT_4o_MINI)
/// is at most `max_tokens`, else the compact form, however long. Renders at most four times,
/// counts at most three.
/// Errors of the tree helpers, of counting and of malformed summary records reach the caller.
std::string repo_brief(const Json& dir_structure, const SummaryMap& summaries, const BriefOptions& options = {});

/// The same with another token counter (tests watch the budget ladder through it).
std::string repo_brief(const Json& dir_structure, const SummaryMap& summaries, const BriefOptions& options,
                       const TokenCounter& count_tokens);

/// One form of the description; `repo_brief` chooses among them.
struct DescriptionOptions {
  std::vector<std::string> target_files{};
  std::vector<std::string> focus{"**"};
  std::vector<std::string> ignore{};
  bool include_dependencies = true;
  bool include_functions = true;
  bool use_short_summary = false;
  bool exclude_summaries = false;
};

/// Renders the description in the form the flags name: structure only when
/// `exclude_summaries`; the compact form (a "`path`: short summary" line per file) when
/// `use_short_summary` and neither include flag; otherwise file blocks ("## path",
/// "**File Summary**:", the summary or short summary, then the dependency and function lists
/// that are asked for and not empty). A summary entry without data lists empty texts; a
/// function without a name is "Unnamed function". Throws std::runtime_error for a record,
/// function item or list of the wrong kind, and, in a block form, a summary that is not a text.
std::string _build_description_string(const Json& dir_structure, const SummaryMap& summaries,
                                      const DescriptionOptions& options = {});

}  // namespace drovik
