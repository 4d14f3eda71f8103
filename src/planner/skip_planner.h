#pragma once

// The ignore-list planner: asks the LLM which paths of the project can be left out while the
// current goal is worked on, and returns them as path patterns.
//
//   std::vector<std::string> ignore = skip_planner(app);  // blocks; run it off the UI thread
//
// A prompt that fits the model's limit goes as one request; a larger one is split into
// directory chunks of the summary map, asked for in parallel on SUMMARISER_MAX_WORKERS
// threads, and the answers are merged (distinct patterns in code-point order). Every request
// goes through the planner's retry policy. The planner reads `app.issue`,
// `app.codebase_structure` and `app.codebase_summaries` and changes nothing; it writes only
// to the process log.
//
// Failures: errors before the choice of path pass unchanged; the single request that fails
// raises "Error generating ignore list with full prompt: ..." (cause nested); on the chunked
// path a failing chunk is logged and left out, and when no chunk brings an answer the planner
// raises rather than report an empty list. A requested stop ends it with OperationCancelled.

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/enums.h"
#include "base/json.h"
#include "base/retry_timing.h"
#include "base/summary_map.h"
#include "llm/response_model.h"

namespace drovik {

class App;

/// The largest prompt sent as one request, for a model whose window allows it.
inline constexpr std::size_t MAX_PROMPT_TOKENS = 750000;
/// Files up to which a directory chunk is filled (a larger directory forms a chunk alone).
inline constexpr std::size_t CHUNK_SIZE = 10000;

/// What one planner run works with.
struct PlannerConfig {
  const LlmModel* model = &LlmModel::GPT_4o_MINI;  // every ignore-list request
  std::size_t max_workers = 8;
  int max_retries = 3;            // attempts in all of one request
  double rate_limit_delay = 1.0;  // seconds; the fixed part of each wait, unless the service asks for longer
  std::chrono::milliseconds request_timeout{600'000};
  std::size_t chunk_size = CHUNK_SIZE;  // files up to which a chunk is filled
  RetryTiming timing = RetryTiming::real();
  std::stop_token stop;
  /// Tokens of a prompt; by default count_tokens under the model's identifier, stopped once
  /// it passes max_prompt_tokens().
  std::function<std::size_t(std::string_view)> count_tokens;

  /// SUMMARISER_MAX_WORKERS, SUMMARISER_MAX_RETRIES and SUMMARISER_RATE_LIMIT_DELAY.
  static PlannerConfig from_settings();
  /// MAX_PROMPT_TOKENS, or less when the model's window minus its longest answer is smaller.
  std::size_t max_prompt_tokens() const;
  /// `chunk_size`, or fewer files when the compact lines of that many would not fit the limit.
  std::size_t chunk_files() const;
};

/// The fixed instructions that open every ignore-list prompt.
extern const std::string_view ignore_list_intro;

/// The response model "IgnoreResponse": one required field `ignore`, a list of texts.
ResponseModelPtr IgnoreResponse();

/// The prompt of one ignore-list request: the instructions, the example answer, the
/// description, the goal, then the clarification (when a non-empty list) and the proposal
/// (when not empty). Values that are not texts are written as JSON.
std::string _build_prompt_content(std::string_view codebase_desc, const Json& goal, const Json& clarification,
                                  const Json& proposal);

/// The summary map split by the directory that holds each file, directories whole and in
/// code-point order of their names, chunks filled up to `chunk_size` files. Every file of
/// the map lands in exactly one chunk: `focus` and `ignore` are taken but not applied.
std::vector<SummaryMap> _chunk_summaries(const SummaryMap& summaries, std::size_t chunk_size,
                                         const Json& focus = nullptr, const Json& ignore = nullptr);

/// The give-up line of the retry policy.
void _log_retry_error(int attempt_number, const std::exception& last_error);

/// The planner, with the settings' configuration and the application's stop token (Ctrl+Q
/// ends it), or with the given configuration.
std::vector<std::string> skip_planner(App& app);
std::vector<std::string> skip_planner(App& app, const PlannerConfig& config);

}  // namespace drovik
