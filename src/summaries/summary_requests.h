#pragma once

// The summary requests: the records they ask for, how pending files are grouped, and the
// group, single-file and large-file requests with the retry policy of their pool tasks.
//
// Every request goes to the configured model (DigestConfig::model) through call_ai and blocks
// its thread; any number of threads may make requests at once. Nothing here touches the
// summary store, the application or the output log: the functions read the project's files
// (relative paths resolve against the working directory, which is the project root) and
// return records; they write only to the process log.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/enums.h"
#include "base/json.h"
#include "base/retry_timing.h"
#include "llm/response_model.h"

namespace drovik {

// ---- Records.

/// One function, class or method of a file: `name`, `summary`.
const ResponseModelPtr& FunctionModel();
/// The summary of one file: `summary`, `short_summary`, `dependencies`, `functions`.
const ResponseModelPtr& FileSummaryModel();
/// The example answer every request shows the LLM, keys in the models' order.
const Json& file_summary_format();
/// JSON text indented by `indent` blanks per level, keys in their order, ASCII only.
std::string json_text(const Json& value, int indent);

/// One file's answer. `complete` is false for a large file some of whose chunks brought no
/// summary: it is stored without a checksum, so the next refresh asks again.
struct SummaryRecord {
  Json data;
  bool complete = true;
};

/// A file whose summary must be rebuilt: its key in the summary map and the token count the
/// scan recorded for it.
struct PendingFile {
  std::string rel_path;
  std::int64_t tokens = 0;
};
using FileGroup = std::vector<PendingFile>;

// ---- Limits and settings.

/// How large one request may be for a model, so that the prompt and the longest answer fit
/// its context window and no answer is cut off at its output limit.
struct SummaryLimits {
  std::size_t file_tokens;   // largest file summarised by one request; also the chunk size
  std::size_t group_tokens;  // token budget of one file group
  std::size_t group_files;   // files of one group, so that all their records fit one answer
};

/// The limits for `model`, with `batch_token_limit` (FILE_BATCH_TOKEN_LIMIT) as the group
/// budget where the model allows it. A file is at most 100000 tokens in any case.
SummaryLimits summary_limits(const LlmModel& model, std::size_t batch_token_limit);

/// What one refresh runs with.
struct DigestConfig {
  const LlmModel* model = &LlmModel::GPT_4o_MINI;
  std::size_t max_workers = 8;    // threads of each pool
  int max_retries = 3;            // attempts in all of a pool task
  double rate_limit_delay = 1.0;  // seconds; the base wait between attempts
  std::size_t batch_token_limit = 20000;
  /// The longest one request may take; a request that takes longer fails and is retried.
  std::chrono::milliseconds request_timeout{600'000};
  RetryTiming timing = RetryTiming::real();
  /// Requested when the user ends the session: no new request starts, waits end at once,
  /// and the refresh ends with OperationCancelled after storing what has arrived.
  std::stop_token stop;

  /// SUMMARISER_MAX_WORKERS, SUMMARISER_MAX_RETRIES, SUMMARISER_RATE_LIMIT_DELAY and
  /// FILE_BATCH_TOKEN_LIMIT from the settings.
  static DigestConfig from_settings();
  SummaryLimits limits() const { return summary_limits(*model, batch_token_limit); }
};

// ---- Fixed prompt texts, sent exactly as they stand.

extern const std::string_view group_summary_prompt;
extern const std::string_view file_summary_prompt;
extern const std::string_view chunk_summary_prompt;
extern const std::string_view chunk_combine_prompt_opening;
extern const std::string_view chunk_combine_prompt_closing;

// ---- Groups.

/// Splits the pending files, in their order, into groups of at most `token_limit` tokens and
/// `max_files` files; a file over the budget forms a group of its own. Never fails.
std::vector<FileGroup> group_files(const std::vector<PendingFile>& files_to_summarise, std::size_t token_limit,
                                   std::size_t max_files = std::numeric_limits<std::size_t>::max());

/// The group's files as the group request shows them: per readable file its path, a fenced
/// block of its contents stripped of white space, and an empty line. A file that cannot be
/// read, or whose real path lies outside the project root, is logged and left out.
std::string get_file_group_contents(const FileGroup& file_group);

struct KeptChunkSummaries;

/// The records of one group: none for an empty group, the single-file request for a group
/// of one (`kept` as summarise_file takes it), else one request whose records come back as
/// the LLM gave them (matching them to the group is the caller's). Raises when a request or
/// its answer fails.
std::vector<SummaryRecord> summarise_group(const FileGroup& file_group, const DigestConfig& config,
                                           KeptChunkSummaries* kept = nullptr);

// ---- Single files and large files.

/// The chunk summaries of one large file that came back, kept by its pool task across its
/// attempts: a retry after a failed combining request asks again only for the chunks still
/// without a summary, and the combining request, instead of paying for every chunk twice.
/// They are kept only for the text they summarise: a file changed between the attempts is
/// asked for afresh.
struct KeptChunkSummaries {
  std::string text_key;  // the digest of the text and the chunk size
  std::vector<std::optional<std::string>> by_chunk;
};

/// The record of one file, with `filepath` set to `rel_path`; none when the file is missing
/// or lies outside the project root (one error line). A file above the limit goes through
/// summarise_in_chunks, which takes and adds to `kept` when given. Other failures raise.
std::vector<SummaryRecord> summarise_file(const std::string& rel_path, const DigestConfig& config,
                                          KeptChunkSummaries* kept = nullptr);

/// Free-text summaries of the overlapping chunks of `contents` (`chunk_size` tokens, a tenth
/// of them shared with the next chunk), asked one after another; a chunk whose request fails
/// is logged and left out, and counted in `failed` when given. A chunk that `kept` already
/// holds for this text is not asked again; every chunk answered is added to it.
std::vector<std::string> get_chunk_summaries(const std::string& filepath, const std::string& contents,
                                             std::size_t chunk_size, const DigestConfig& config,
                                             std::size_t* failed = nullptr, KeptChunkSummaries* kept = nullptr);

/// The record of a large file combined from its chunk summaries; none when no chunk summary
/// came back. The record is incomplete when some chunk failed. `kept` as get_chunk_summaries
/// takes it.
std::vector<SummaryRecord> summarise_in_chunks(const std::string& filepath, const std::string& contents,
                                               std::size_t chunk_size, const DigestConfig& config,
                                               KeptChunkSummaries* kept = nullptr);

// ---- Pool tasks, with the retry policy.

/// A task that still failed after its last attempt. The last attempt's error is nested in it.
struct RetryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// summarise_group as a pool task: each attempt logs the thread it runs on. A failed attempt
/// is retried after min(D * 2^(n-1) + J, 10 * D) seconds (D the rate-limit delay, J drawn
/// from [0, 1]), or after the wait the service asked for in the failed answer
/// (LlmProviderError::retry_after) when that is longer, up to `max_retries` attempts in all;
/// then RetryError. Each retry writes one warning as it starts, once its wait is over.
/// `stop` ends waits at once and keeps further attempts from starting (OperationCancelled);
/// `config.stop` also abandons a request under way. The client sends each group, file and
/// combining request once per attempt (LlmParams::caller_retries), so this policy is their
/// whole retry budget; a chunk request, whose failure leaves the chunk out instead of failing
/// the attempt, keeps the client's own retries. The chunk summaries of a large file are kept
/// across the attempts of its task (KeptChunkSummaries).
std::vector<SummaryRecord> summarise_group_worker(const FileGroup& file_group, const DigestConfig& config,
                                                  std::stop_token stop);
/// summarise_file as a pool task, with the same policy.
std::vector<SummaryRecord> summarise_file_worker(const std::string& rel_path, const DigestConfig& config,
                                                 std::stop_token stop);

// ---- Helpers shared with change detection.

/// `text` without Unicode white space at either end.
std::string strip_unicode(std::string_view text);
/// The file's bytes as UTF-8 text: undecodable bytes dropped, then CR LF and lone CR as LF.
/// Throws std::system_error carrying the errno.
std::string read_text_file(const std::string& path);
/// The working directory with links resolved.
std::string canonical_project_root();
/// True when `real_path` (links resolved) is `root` or lies beneath it.
bool lies_under(std::string_view real_path, std::string_view root);

}  // namespace drovik
