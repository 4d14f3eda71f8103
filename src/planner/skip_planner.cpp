/*
 * Builds a list of path patterns that can be skipped for the current goal by asking a language
 * model. skip_planner renders the whole codebase description into one prompt. When that prompt's
 * token count fits max_prompt_tokens, it sends a single request through with_planner_retry and
 * reads the patterns with patterns_of. Otherwise it groups the summaries by directory with
 * _chunk_summaries, runs process_chunk for every chunk on a WorkPool, and merges the answered
 * chunks' patterns, sorted and without duplicates. The config's stop token is checked before each
 * attempt and during retry waits, and each pool task receives its own stop token.
 */
#include "planner/skip_planner.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/app.h"
#include "base/env.h"
#include "base/json_values.h"
#include "base/logger.h"
#include "base/selections.h"
#include "base/text.h"
#include "base/work_pool.h"
#include "codebase/repo_brief.h"
#include "llm/llm.h"
#include "llm/provider.h"
#include "llm/tokens.h"

namespace drovik {

namespace {

// Function-local static: the logger is made on the first call, and the language runs that
// initialisation once even when pool threads reach it at the same time.
const auto& log() {
  static const auto logger = get_logger("skip_planner");
  return logger;
}

// The instructions, the example, the goal and the structure of the tree besides the compact
// summary lines; and the tokens one compact line ("`path`: short summary") takes at most.
constexpr std::size_t kChunkPromptReserveTokens = 20000;
// chunk_files divides the prompt room by this figure. For example, a limit of 750000 leaves 730000
// after the reserve, and 730000 / 60 = 12166 lines, which is then clamped to the chunk size of
// 10000.
constexpr std::size_t kCompactLineTokens = 60;

// The pattern list of one answer list: element 0's `ignore`, or none when it has no such entry.
std::vector<std::string> patterns_of(const Answers& answers) {
  // Every malformed answer throws. Inside process_chunk's retry lambda that makes the chunk's
  // request be tried again; on the full-prompt path it is called after the retries, so it throws
  // straight to the caller's catch.
  if (answers.empty()) throw std::runtime_error("The ignore-list answer is empty");
  const Json& answer = answers[0];
  if (!answer.is_object()) throw std::runtime_error("The ignore-list answer is not a mapping");
  if (!answer.contains("ignore")) return {};
  const Json& ignore = answer["ignore"];
  if (!ignore.is_array()) throw std::runtime_error("The ignore-list answer's ignore is not a list");
  std::vector<std::string> patterns;
  // Items that are not strings are kept as their JSON text, so the number 5 becomes "5" rather
  // than being dropped.
  for (const Json& item : ignore) patterns.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return patterns;
}

// Runs `step` under the planner's policy: up to `max_retries` attempts, a wait of the delay
// plus a random part up to min(2^(n-1), 10) seconds after failed attempt n, or of what the
// service asked for in the failed answer when that is longer (a rate-limited service takes
// no request sooner), and on giving up the give-up line and the last attempt's own error.
template <class Step>
auto with_planner_retry(const PlannerConfig& config, Step&& step) -> decltype(step()) {
  // At least one attempt is made, even when max_retries is 0 or negative.
  const int attempts = std::max(1, config.max_retries);
  for (int made = 1;; ++made) {
    // Checked before every attempt, including the first, so a stop requested before the call sends
    // no request at all.
    if (config.stop.stop_requested()) throw OperationCancelled{};
    try {
      return step();
    } catch (const std::exception& e) {
      if (made >= attempts) {
        _log_retry_error(made, e);
        // The bare throw rethrows the original exception object, so the caller sees the last
        // attempt's own type and message.
        throw;
      }
      // The random part is capped by the attempt number. After attempt 1 it is at most 1 s, after
      // attempt 3 at most 4 s, and after attempt 5 at most min(16, 10) = 10 s. With a delay of
      // 1.0, the wait after attempt 3 lies between 1 and 5 seconds.
      double wait =
          std::max(0.0, config.rate_limit_delay) + config.timing.uniform(0.0, std::min(std::pow(2.0, made - 1), 10.0));
      wait = std::max(wait, service_asked_wait(e).value_or(0.0));
      // A false return from wait means the stop token fired during the pause, so the loop ends
      // without another attempt.
      if (!config.timing.wait(wait, config.stop)) throw OperationCancelled{};
    }
  }
}

// A prompt's tokens, and the count as the log shows it.
struct PromptCount {
  std::size_t tokens;
  std::string shown;
};

PromptCount count_prompt(const PlannerConfig& config, std::string_view prompt) {
  // A configured counter takes precedence; its exact count is both compared and shown.
  if (config.count_tokens) {
    std::size_t tokens = config.count_tokens(prompt);
    return {tokens, std::to_string(tokens)};
  }
  // The count is only compared with the limit, so it stops once it passes it; above the limit
  // its number says only that.
  const std::size_t limit = config.max_prompt_tokens();
  // This count is passed the limit, so for a prompt above the limit the value only tells that it
  // exceeds it, and the log shows "more than N".
  std::size_t tokens = count_tokens(prompt, config.model->name(), limit);
  return {tokens, tokens > limit ? "more than " + std::to_string(limit) : std::to_string(tokens)};
}

// A chunk's patterns, or nothing when its prompt is over the limit.
std::optional<std::vector<std::string>> process_chunk(const SummaryMap& summary_chunk, std::size_t chunk_index,
                                                      const Json& codebase_structure, const Json& goal,
                                                      const Json& clarification, const Json& proposal,
                                                      const LlmParams& options, const PlannerConfig& config) {
  log()->debug("Processing ignore list chunk {}...", chunk_index);
  try {
    BriefOptions brief;
    brief.minimal = true;
    // The minimal brief is built without the focus and ignore lists that the full prompt uses.
    std::string chunk_desc = repo_brief(codebase_structure, summary_chunk, brief);
    std::string chunk_prompt = _build_prompt_content(chunk_desc, goal, clarification, proposal);
    const PromptCount chunk_token_count = count_prompt(config, chunk_prompt);
    log()->debug("Chunk {} prompt token count: {}", chunk_index, chunk_token_count.shown);
    // An over-limit chunk yields nullopt rather than an error, so the collector counts it as
    // neither answered nor failed.
    if (chunk_token_count.tokens > config.max_prompt_tokens()) {
      log()->warn("Chunk {} prompt ({} tokens) still exceeds limit.", chunk_index, chunk_token_count.shown);
      return std::nullopt;
    }
    LlmParams task_options = options;
    // The pool task's stop token replaces the caller's, so a request already in flight sees a pool
    // stop.
    task_options.stop = config.stop;
    std::vector<std::string> patterns = with_planner_retry(config, [&] {
      log()->debug("Calling AI for ignore list chunk {}...", chunk_index);
      return patterns_of(call_ai(*config.model, chunk_prompt, task_options));
    });
    log()->debug("Successfully processed ignore list chunk {}, got {} items.", chunk_index, patterns.size());
    return patterns;
  } catch (const std::exception& e) {
    log()->error("Error processing ignore list chunk {}: {}", chunk_index, escape_controls(e.what()));
    // Rethrown after logging, so the pool records the error and the collector counts the chunk as
    // failed.
    throw;
  }
}

}  // namespace

const std::string_view ignore_list_intro =
    "\\\n"
    "I'm working on a goal with regards to a codebase and before I start studying\n"
    "files in the codebase I want your help to first compile a list of files and/or\n"
    "directories that I can safely ignore to reduce my workload. Here's how\n"
    "I'll provide the context:\n"
    "\n"
    "    1.  Codebase File Structure: I will provide a hierarchical overview of\n"
    "        the file structure in my codebase.\n"
    "\n"
    "    2.  Codebase File Summaries: I will include a brief summary of some or all\n"
    "        of the files in the file structure.\n"
    "\n"
    "    3.  Goal: I will describe my goal.\n"
    "\n"
    "    4.  Clarification: If clarification questions were raised regarding\n"
    "        the goal, I will provide them and include my responses to them.\n"
    "\n"
    "    5.  Proposal: If a proposal regarding the changes that need to be made\n"
    "        to achieve the goal was generated, I will include it for reference.\n"
    "\n"
    "Based on this information, I would like you to do the following:\n"
    "\n"
    "    1.  Based on the provided summaries, identify and list files or \n"
    "        directories that can be safely ignored because their contents or \n"
    "        purpose are completely unrelated to understand or implement \n"
    "        changes to achieve the goal.\n"
    "\n"
    "    2.  Place this list under the \"ignore\" key.\n"
    "\n"
    "    3.  Where possible, use glob compatible patterns to ignore multiple files\n"
    "        or directories succintly. e.g., `*.md`, `docs/**`, `tests/data/*`\n"
    "\n"
    "    4.  The output should be a valid JSON object with the following\n"
    "        structure:\n"
    "\n";

PlannerConfig PlannerConfig::from_settings() {
  const Settings& s = settings();
  PlannerConfig config;
  // Clamped to at least one worker, so a setting of 0 still gives a working pool.
  config.max_workers = static_cast<std::size_t>(std::max(1, s.SUMMARISER_MAX_WORKERS));
  config.max_retries = s.SUMMARISER_MAX_RETRIES;
  config.rate_limit_delay = s.SUMMARISER_RATE_LIMIT_DELAY;
  return config;
}

std::size_t PlannerConfig::max_prompt_tokens() const {
  // Example: a window of 128000 with 16384 output tokens leaves 111616, which is below 750000 and
  // becomes the limit. When the output is not smaller than the window, the limit falls to 1.
  const auto window = static_cast<std::size_t>(std::max(model->context_window, 1));
  const auto output = static_cast<std::size_t>(std::max(model->max_output_tokens, 0));
  return std::min(MAX_PROMPT_TOKENS, window > output ? window - output : 1);
}

std::size_t PlannerConfig::chunk_files() const {
  std::size_t limit = max_prompt_tokens();
  // When the limit is not above the reserve, half of it is used instead. With a limit of 111616,
  // the room is 91616 and 91616 / 60 = 1526 files per chunk.
  std::size_t room = limit > kChunkPromptReserveTokens ? limit - kChunkPromptReserveTokens : limit / 2;
  return std::clamp<std::size_t>(room / kCompactLineTokens, 1, std::max<std::size_t>(chunk_size, 1));
}

ResponseModelPtr IgnoreResponse() {
  return ResponseModel::make("IgnoreResponse", {{"ignore", FieldType::list_of(FieldType::text())}});
}

std::string _build_prompt_content(std::string_view codebase_desc, const Json& goal, const Json& clarification,
                                  const Json& proposal) {
  Json example = Json::object();
  example["ignore"] = Json::array({"dir/irrelevant_file.ext", "irrelevant/dir/**", "**/*.irrelevant_ext"});
  std::string prompt(ignore_list_intro);
  // Indent of 2, ASCII-only output, and invalid UTF-8 replaced instead of throwing.
  prompt += example.dump(2, ' ', true, Json::error_handler_t::replace);
  prompt += "\n\nHere is the information to get started:\n\n";
  prompt += codebase_desc;
  prompt += "\n\n# Goal\n";
  prompt += plain_text(goal);
  prompt += "\n";
  // Each section is added only when truthy judges its value non-empty.
  if (truthy(clarification)) prompt += "\\\n# Clarification\n" + print_clarification(clarification) + "\n";
  if (truthy(proposal)) prompt += "\\\n# Proposal\n" + plain_text(proposal) + "\n";
  return prompt;
}

// The focus and ignore parameters are unnamed and never read, so every summary is placed.
std::vector<SummaryMap> _chunk_summaries(const SummaryMap& summaries, std::size_t chunk_size, const Json&,
                                         const Json&) {
  // std::map orders directory names by their bytes, which for UTF-8 is code-point order.
  std::map<std::string, std::vector<const SummaryMap::value_type*>> groups;
  for (const auto& entry : summaries) {
    const std::string& path = entry.first;
    std::string directory = std::filesystem::path(path).parent_path().string();
    // A top-level file has an empty parent path; it is grouped under "." so that all root files
    // share one group.
    if (directory.empty()) directory = ".";
    // These pointers point into `summaries`, which stays unchanged for the whole call.
    groups[directory].push_back(&entry);
  }
  std::vector<SummaryMap> chunks;
  SummaryMap current;
  std::size_t current_size = 0;
  for (const auto& [directory, files] : groups) {
    // Example with chunk_size 10 and directories a (4 files), b (5) and c (3): a and b give 9,
    // then 9 + 3 > 10 closes {a, b} and c starts a new chunk. Because current_size is 0 before the
    // first group, a directory larger than chunk_size is never split and fills a chunk alone.
    if (current_size != 0 && current_size + files.size() > chunk_size) {
      if (!current.empty()) chunks.push_back(std::move(current));
      current = SummaryMap();
      current_size = 0;
    }
    // Entries are copied into the chunk's own map.
    for (const auto* entry : files) current.set(entry->first, entry->second);
    current_size += files.size();
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  log()->info("Split summaries into {} chunks.", chunks.size());
  return chunks;
}

void _log_retry_error(int attempt_number, const std::exception& last_error) {
  log()->error("Retrying failed to get the ignore-list chunk after {} attempts. Last exception: {}", attempt_number,
               escape_controls(last_error.what()));
}

std::vector<std::string> skip_planner(App& app) {
  PlannerConfig config = PlannerConfig::from_settings();
  config.stop = app.stop_token();
  return skip_planner(app, config);
}

std::vector<std::string> skip_planner(App& app, const PlannerConfig& config) {
  ResponseModelPtr response = IgnoreResponse();
  // value() throws when no issue is set; this happens before either path is chosen, so it passes
  // unchanged.
  const IssueRecord& issue = app.issue.value();
  const Json goal = issue.goal;
  const std::vector<std::string>& focus = issue.user_lists.focus;
  const std::vector<std::string>& ignore = issue.user_lists.ignore;
  const Json clarification = issue.clarification.value_or(Json());
  const Json proposal = issue.proposal ? Json(*issue.proposal) : Json();

  log()->info("Attempting to build ignore list with full codebase description.");
  BriefOptions brief;
  brief.focus = focus;
  brief.ignore = ignore;
  // The full description applies the user's focus and ignore lists, whereas the chunks contain
  // every summary.
  std::string description = repo_brief(app.codebase_structure, app.codebase_summaries, brief);
  std::string prompt = _build_prompt_content(description, goal, clarification, proposal);
  const PromptCount token_count = count_prompt(config, prompt);
  log()->debug("Full prompt token count: {}", token_count.shown);

  LlmParams options;
  options.response_format = response;
  options.reasoning_effort = "high";
  options.timeout = config.request_timeout;
  options.stop = config.stop;
  options.caller_retries = true;  // the planner's policy is each request's one retry budget

  const std::size_t limit = config.max_prompt_tokens();
  // A count equal to the limit still counts as fitting.
  if (token_count.tokens <= limit) {
    log()->info("Full prompt is within token limits. Generating ignore list.");
    try {
      Answers answers = with_planner_retry(config, [&] {
        log()->debug("Calling AI for full ignore list...");
        return call_ai(*config.model, prompt, options);
      });
      std::vector<std::string> patterns = patterns_of(answers);
      log()->info("Generated ignore list with {} items.", patterns.size());
      return patterns;
    } catch (const std::exception& e) {
      std::string message = "Error generating ignore list with full prompt: " + std::string(e.what());
      log()->error("{}", escape_controls(message));
      // The new error carries the caught one as a nested exception, so a caller can unwrap the
      // original cause.
      std::throw_with_nested(std::runtime_error(message));
    }
  }

  log()->warn("Prompt ({} tokens) exceeds limit ({}). Chunking summaries and processing in parallel.",
              token_count.shown, limit);
  const std::vector<SummaryMap> summary_chunks =
      _chunk_summaries(app.codebase_summaries, config.chunk_files(), focus, ignore);
  std::vector<std::string> combined_ignore_list;
  std::size_t failed_chunks = 0;
  std::size_t answered_chunks = 0;
  {
    // A thread per chunk at most: the pool starts all its threads at once.
    WorkPool<std::optional<std::vector<std::string>>> pool(std::min(config.max_workers, summary_chunks.size()),
                                                           "ignore_chunks");
    // When config.stop fires, the pool is told to stop its tasks. If the stop was already
    // requested, the callback runs at once; the callback is removed when the block ends.
    std::stop_callback cancel(config.stop, [&pool] { pool.request_stop(); });
    const Json& tree = app.codebase_structure;
    for (std::size_t index = 0; index < summary_chunks.size(); ++index)
      pool.submit([&, index](std::stop_token stop) {
        // Each task gets its own copy of the config carrying the pool's stop token, so
        // process_chunk's retry loop reacts to the pool stopping.
        PlannerConfig task_config = config;
        task_config.stop = stop;
        return process_chunk(summary_chunks[index], index, tree, goal, clarification, proposal, options, task_config);
      });
    log()->info("Submitted {} chunks for parallel ignore list generation.", summary_chunks.size());
    // Each finished task's result carries its chunk index, which is used only in the log lines.
    while (auto done = pool.next()) {
      const std::size_t chunk_index = done->index;
      try {
        // Rethrown so the catches can separate a cancelled chunk, counted nowhere, from a failed
        // one. Cancellation is reported after the loop.
        if (done->error) std::rethrow_exception(done->error);
        // An empty optional means the chunk's prompt was over the limit: it is skipped but not
        // counted as failed.
        if (*done->value) {
          ++answered_chunks;
          for (std::string& pattern : **done->value) combined_ignore_list.push_back(std::move(pattern));
        }
        log()->debug("Successfully collected results for chunk {}.", chunk_index);
      } catch (const OperationCancelled&) {
      } catch (const std::exception&) {
        log()->error("Chunk {} failed to generate ignore list part.", chunk_index);
        ++failed_chunks;
      }
    }
  }
  // Checked after the pool block closes, so every task has finished before the cancellation
  // propagates.
  if (config.stop.stop_requested()) throw OperationCancelled{};
  if (failed_chunks > 0)
    log()->warn("{} out of {} chunks failed to generate ignore list parts.", failed_chunks, summary_chunks.size());
  // An empty summary map gives zero chunks and skips this error, so the planner returns an empty
  // list.
  if (!summary_chunks.empty() && answered_chunks == 0) {
    // An empty list here would tell the pipeline that nothing can be ignored, when in truth
    // no chunk was judged at all.
    std::string message = "Error generating ignore list: none of the " + std::to_string(summary_chunks.size()) +
                          " chunks brought an answer (" + std::to_string(failed_chunks) + " failed, " +
                          std::to_string(summary_chunks.size() - failed_chunks) + " over the prompt limit)";
    log()->error("{}", message);
    throw std::runtime_error(message);
  }
  // Sorting then applying unique removes duplicate patterns across chunks and leaves them in byte
  // order.
  std::sort(combined_ignore_list.begin(), combined_ignore_list.end());
  combined_ignore_list.erase(std::unique(combined_ignore_list.begin(), combined_ignore_list.end()),
                             combined_ignore_list.end());
  log()->info("Generated final ignore list with {} items after chunking ({} failed chunks).",
              combined_ignore_list.size(), failed_chunks);
  return combined_ignore_list;
}

}  // namespace drovik
