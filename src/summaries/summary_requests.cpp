/*
 * Turns project files into structured summary records by building prompts for an LLM and parsing
 * its JSON answers. group_files first packs pending files into groups bounded by tokens and file
 * count. summarise_group sends one prompt per group, or uses summarise_file for a group of one;
 * summarise_file hands files over the model's limit to summarise_in_chunks, which summarises
 * overlapping token chunks one by one and then asks for a combined record. The worker functions
 * wrap these calls in with_retry, whose backoff is the only retry budget for group, file and
 * combining requests. Each worker owns a KeptChunkSummaries that lasts across its attempts, so
 * chunk summaries already received are reused.
 */
#include "summaries/summary_requests.h"

#include <cxxabi.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "base/digest.h"
#include "base/env.h"
#include "base/logger.h"
#include "base/read_file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/work_pool.h"
#include "llm/bpe.h"
#include "llm/llm.h"
#include "llm/provider.h"
#include "llm/tokens.h"

namespace drovik {
namespace fs = std::filesystem;

namespace {

// The logger is fetched on the first call, and every later call returns the same handle.
const auto& log() {
  static const auto logger = get_logger("source_digests");
  return logger;
}
// Retry warnings go to a logger of their own, as the rest of the system's retry lines do.
const auto& retry_log() {
  static const auto logger = get_logger("drovik.source_digests");
  return logger;
}

// The single request's fixed size: one file of at most this many tokens.
constexpr std::size_t kMaxFileTokens = 100000;
// Room for the fixed instructions, the example answer and the file blocks' paths and fences.
constexpr std::size_t kPromptReserveTokens = 2000;
// The longest record one file's summary is expected to take: a 250-word summary, the short
// summary, the dependencies and a line per function. A group's answer holds one per file.
constexpr std::size_t kAnswerTokensPerFile = 1000;

// Demangles the dynamic type of `e` for retry warnings. When demangling fails (status not 0) or
// returns null, the raw typeid name is used. The unique_ptr frees the buffer with std::free, as
// __cxa_demangle requires.
std::string type_name(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? name.get() : typeid(e).name();
}

// Calls `attempt` until it returns. Each std::exception it throws counts as one failed attempt,
// and only the last failure leaves the loop, wrapped in RetryError.
template <class Task>
auto with_retry(const char* task_name, const DigestConfig& config, std::stop_token stop, Task&& attempt)
    -> decltype(attempt()) {
  // A max_retries of zero or below still allows one attempt, and a negative delay is treated as
  // zero.
  const int attempts = std::max(1, config.max_retries);
  const double delay = std::max(0.0, config.rate_limit_delay);
  // With a zero delay the cap is also zero, so any wait comes only from one the service asked for.
  const double cap = 10 * delay;
  // What the warning of the retry that goes out next says. It is written once the wait is
  // over and the retry really starts, so a stop during the wait leaves no line for an attempt
  // never made.
  struct Retrying {
    double wait;
    std::string error_type;
    std::string error_text;
  };
  // Empty before the first attempt, so the first try writes no warning.
  std::optional<Retrying> retrying;
  for (int made = 1;; ++made) {
    // Checked before every attempt, the first included, for both the pool's stop and the user's
    // stop.
    if (stop.stop_requested() || config.stop.stop_requested()) throw OperationCancelled{};
    if (retrying)
      retry_log()->warn("Retrying {} in {:.2f} seconds as it raised {}: {}.", task_name, retrying->wait,
                        retrying->error_type, escape_controls(retrying->error_text));
    try {
      return attempt();
    } catch (const std::exception& e) {
      // On the last attempt RetryError becomes the outer exception, with the caught one nested
      // inside it and reachable through std::rethrow_if_nested.
      if (made >= attempts)
        std::throw_with_nested(RetryError("RetryError: " + std::string(task_name) + " failed after " +
                                          std::to_string(made) + " attempts: " + e.what()));
      // Exponential backoff plus jitter J from [0, 1]. With a 1 second delay, attempt 1 waits 1 +
      // J, attempt 2 waits 2 + J and attempt 3 waits 4 + J. Attempt 5 would compute 16 + J but is
      // capped at 10.
      double wait = std::min(delay * std::pow(2.0, made - 1) + config.timing.uniform(0.0, 1.0), cap);
      // A rate-limited service says when it will take requests again; coming back sooner only
      // spends an attempt.
      wait = std::max({wait, 0.0, service_asked_wait(e).value_or(0.0)});
      // The error's type and text are copied now because `e` does not outlive the catch block.
      retrying = Retrying{wait, type_name(e), e.what()};
      // A false return means `stop` was requested during the wait, so the loop ends without
      // another attempt.
      if (!config.timing.wait(wait, stop)) throw OperationCancelled{};
    }
  }
}

// `rel_path` against the working directory with links resolved; the path need not exist.
fs::path resolve(const std::string& rel_path) { return fs::weakly_canonical(fs::current_path() / rel_path); }

// A failed request fails the attempt, and the pool task's policy is its one retry budget.
Json request_records(const DigestConfig& config, const std::string& prompt, const ResponseModelPtr& model) {
  LlmParams params;
  params.response_format = model;
  params.timeout = config.request_timeout;
  params.stop = config.stop;
  // The client sends this request only once, leaving retries to with_retry in the calling worker.
  params.caller_retries = true;
  Answers answers = call_ai(*config.model, prompt, params);
  if (answers.empty()) throw std::runtime_error("The LLM gave no answer");
  // Only the first answer is used; any further answers are dropped.
  return std::move(answers[0]);
}

}  // namespace

// ---- Records.

const ResponseModelPtr& FunctionModel() {
  // Built on the first call; summarise_group extends this same model with a filepath field.
  static const ResponseModelPtr model =
      ResponseModel::make("FunctionModel", {{"name", FieldType::text()}, {"summary", FieldType::text()}});
  return model;
}

const ResponseModelPtr& FileSummaryModel() {
  static const ResponseModelPtr model =
      ResponseModel::make("FileSummaryModel", {{"summary", FieldType::text()},
                                               {"short_summary", FieldType::text()},
                                               {"dependencies", FieldType::list_of(FieldType::text())},
                                               {"functions", FieldType::list_of(FunctionModel())}});
  return model;
}

// The lambda runs once. Each list holds one placeholder entry, so the LLM sees the shape of an
// element rather than a length.
const Json& file_summary_format() {
  static const Json format = [] {
    Json function = Json::object();
    function["name"] = "<function name>";
    function["summary"] = "<summary of the function>";
    Json example = Json::object();
    example["summary"] = "<summary of the file>";
    example["short_summary"] = "<short summary of the file>";
    example["dependencies"] = Json::array({"<list of dependencies from the file>"});
    example["functions"] = Json::array({function});
    return example;
  }();
  return format;
}

std::string json_text(const Json& value, int indent) {
  return value.dump(indent, ' ', true, Json::error_handler_t::replace);
}

// ---- Limits and settings.

SummaryLimits summary_limits(const LlmModel& model, std::size_t batch_token_limit) {
  // Non-positive window or output values are raised to 1 before the unsigned cast. For example, a
  // window of 128000 and an output of 16384 give room = 128000 - 16384 - 2000 = 109616. That makes
  // file_tokens 100000, group_tokens min(batch limit, 109616) and group_files 16384 / 1000 = 16.
  const auto window = static_cast<std::size_t>(std::max(model.context_window, 1));
  const auto output = static_cast<std::size_t>(std::max(model.max_output_tokens, 1));
  // When the output plus the reserve fills the whole window, room falls to 1 rather than wrapping
  // below zero.
  std::size_t room = window > output + kPromptReserveTokens ? window - output - kPromptReserveTokens : 1;
  SummaryLimits limits;
  limits.file_tokens = std::min(kMaxFileTokens, room);
  limits.group_tokens = std::min(batch_token_limit, room);
  // A model whose output limit is under 1000 tokens still gets groups of one file.
  limits.group_files = std::max<std::size_t>(1, output / kAnswerTokensPerFile);
  return limits;
}

DigestConfig DigestConfig::from_settings() {
  const Settings& s = settings();
  DigestConfig config;
  // Worker counts below 1 become 1, and a negative batch limit becomes 0. max_retries is copied as
  // is; with_retry raises values below 1 to 1.
  config.max_workers = static_cast<std::size_t>(std::max(1, s.SUMMARISER_MAX_WORKERS));
  config.max_retries = s.SUMMARISER_MAX_RETRIES;
  config.rate_limit_delay = s.SUMMARISER_RATE_LIMIT_DELAY;
  config.batch_token_limit = static_cast<std::size_t>(std::max(0, s.FILE_BATCH_TOKEN_LIMIT));
  return config;
}

// ---- Fixed prompt texts.

const std::string_view group_summary_prompt =
    "\n"
    "I require summaries for a set of files from a codebase that will be used \n"
    "to provide context to a LLM. The contents of the files are provided below \n"
    "using the following format.\n"
    "\n"
    "<filepath>\n"
    "```\n"
    "<file contents>\n"
    "```\n"
    "\n"
    "Generate summaries for each file provided; these summaries should adhere \n"
    "to the following instructions:\n"
    "\n"
    "  - Provide a complete but succint summary of the overall purpose of each \n"
    "    file; the summary should not exceed 250 words.\n"
    "\n"
    "  - The summary should describe what the code does; DO NOT include code.\n"
    "\n"
    "  - Also provide a short summary of each file; this should not exceed 150\n"
    "    characters in length.\n"
    "\n"
    "  - If there are function/class definitions within the file, provide a short \n"
    "    description of the purpose of each function/class. Class method definitions\n"
    "    should also get their own brief descriptions.\n"
    "\n"
    "  - For each file, include details of all dependencies (imports, requires etc.) \n"
    "    of other files within the codebase.\n"
    "\n"
    "  - If the file is a standard project configuration or data file, \n"
    "    e.g. package.json, .bazelrc, etc. then just use a single line to state \n"
    "    its purpose.\n"
    "\n"
    "  - If the file is a non-standard data or configuration file or something else,\n"
    "    try and describe its contents as concisely as possible. Do not exceed 250 \n"
    "    words to describe such files.\n"
    "\n"
    "  - Do not use markdown.\n"
    "\n"
    "The output should be a valid JSON object with the following structure:\n"
    "\n";

const std::string_view file_summary_prompt =
    "\n"
    "The contents of a file from a codebase are provided below. Use the\n"
    "instructions below to provide a summary of the file:\n"
    "\n"
    "  - Provide a complete but succint summary of the overall purpose of the \n"
    "    file; the summary should not exceed 250 words.\n"
    "\n"
    "  - The summary should describe what the code does; DO NOT include code.\n"
    "\n"
    "  - Also provide a short summary of the file; this should not exceed 150\n"
    "    characters in length.\n"
    "\n"
    "  - If there are function/class definitions within the file, provide a short \n"
    "    description of the purpose of each function/class. Class method definitions\n"
    "    should also get their own brief descriptions.\n"
    "\n"
    "  - Include details of all dependencies (imports, requires etc.) of other \n"
    "    files within the codebase.\n"
    "\n"
    "  - If the file is a standard project configuration or data file, \n"
    "    e.g. package.json, .bazelrc, etc. then just use a single line to state \n"
    "    its purpose.\n"
    "\n"
    "  - If the file is a non-standard data or configuration file or something else,\n"
    "    try and describe its contents as concisely as possible. Do not exceed 250 \n"
    "    words to describe the file.\n"
    "\n"
    "  - Do not use markdown.\n"
    "\n"
    "The output should be a valid JSON object with the following structure:\n"
    "\n";

// Starts with a period because get_chunk_summaries places it straight after "from the file:
// <path>", closing that sentence. It ends with an opening fence, which the chunk text and a
// closing fence follow.
const std::string_view chunk_summary_prompt =
    ".\n"
    "If the file chunk contains code, use the instructions below to provide\n"
    "a summary of the chunk:\n"
    "\n"
    "  - Provide a description of the overall purpose of the code.\n"
    "\n"
    "  - The summary should describe what the code does; DO NOT include code.\n"
    "  \n"
    "  - If there are function/class definitions within the file chunk,\n"
    "    provide a short description of the purpose of each function/class.\n"
    "    Class method definitions should also get their own brief\n"
    "    descriptions.\n"
    "\n"
    "  - Include details of all dependencies (imports, requires etc.) of other \n"
    "    files within the file chunk.\n"
    "\n"
    "  - If the file chunk is of a standard project configuration or data file, \n"
    "    e.g. package.json, .bazelrc, etc. then just use a single line to state \n"
    "    its purpose.\n"
    "\n"
    "  - If the file chunk is from a non-standard data or configuration file\n"
    "    or something else, describe its contents as concisely as possible.\n"
    "    Do not exceed 300 words to describe such files.\n"
    "\n"
    "File Chunk Contents:\n"
    "```\n";

// The file path goes between this opening and the closing part, inside the parentheses.
const std::string_view chunk_combine_prompt_opening =
    "\n"
    "The following are summaries of sequential overlapping chunks of a\n"
    "large file (";

const std::string_view chunk_combine_prompt_closing =
    "). Combine the following summaries into one concise\n"
    "final summary that adheres to the following instructions:\n"
    "\n"
    "  - Provide a summary of the overall purpose of the file.\n"
    "\n"
    "  - The summary should describe what the code does; DO NOT include code.\n"
    "\n"
    "  - If there are function/class definitions within the file, provide a short \n"
    "    description of the purpose of each function/class. Class method definitions\n"
    "    should also get their own brief descriptions.\n"
    "\n"
    "  - Include details of all dependencies (imports, requires etc.) of other \n"
    "    files within the codebase.\n"
    "\n"
    "  - If the file is a standard project configuration or data file, \n"
    "    e.g. package.json, .bazelrc, etc. then just use a single line to state \n"
    "    its purpose.\n"
    "\n"
    "  - If the file is a non-standard data or configuration file or something else,\n"
    "    try and describe its contents as concisely as possible. Do not exceed 300 \n"
    "    words to describe such files.\n"
    "\n"
    "  - Do not use markdown.\n"
    "\n"
    "The output should be a valid JSON object with the following structure:\n"
    "\n";

// ---- Helpers.

std::string strip_unicode(std::string_view text) { return std::string(trim_unicode(text)); }

// A read failure is rethrown as a system_error whose message is the path, keeping the error code,
// so summarise_file can still test for no_such_file_or_directory.
std::string read_text_file(const std::string& path) {
  std::string bytes;
  try {
    bytes = read_file(path);
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), path);
  }
  // Undecodable bytes are dropped before newlines are normalised, so a CR and LF separated only by
  // such bytes become one newline.
  return normalise_newlines(drop_invalid_utf8(bytes));
}

std::string canonical_project_root() { return fs::canonical(fs::current_path()).string(); }

bool lies_under(std::string_view real_path, std::string_view root) {
  // The prefix test alone would accept sibling names, so the next character must be a separator.
  // With root /a/b, both /a/b/x and /a/b pass, while /a/bc fails. A root of / accepts every
  // absolute path.
  if (real_path.substr(0, root.size()) != root) return false;
  return real_path.size() == root.size() || root == "/" || real_path[root.size()] == '/';
}

// ---- Groups.

std::vector<FileGroup> group_files(const std::vector<PendingFile>& files_to_summarise, std::size_t token_limit,
                                   std::size_t max_files) {
  // Packs greedily in input order. With a limit of 100 and token counts 60, 30, 150, 20, the
  // result is [60, 30], [150], [20].
  std::vector<FileGroup> groups;
  FileGroup current_group;
  std::size_t current_tokens = 0;
  for (const PendingFile& item : files_to_summarise) {
    // A negative recorded count is treated as 0 tokens.
    auto file_tokens = static_cast<std::size_t>(std::max<std::int64_t>(item.tokens, 0));
    // An oversized file closes the open group first, so the groups keep the input order.
    if (file_tokens > token_limit) {
      if (!current_group.empty()) {
        groups.push_back(std::move(current_group));
        current_group.clear();
        current_tokens = 0;
      }
      groups.push_back({item});
    } else if (current_tokens + file_tokens <= token_limit && current_group.size() < max_files) {
      current_group.push_back(item);
      current_tokens += file_tokens;
    } else {
      groups.push_back(std::move(current_group));
      current_group = {item};
      current_tokens = file_tokens;
    }
  }
  // The last group is kept only if it has files, so an empty input gives no groups.
  if (!current_group.empty()) groups.push_back(std::move(current_group));
  return groups;
}

std::string get_file_group_contents(const FileGroup& file_group) {
  // The root is resolved once per group. The per-file check sits inside the try, so a file outside
  // the root is logged and skipped like an unreadable one.
  const std::string root = canonical_project_root();
  std::string contents;
  for (const PendingFile& item : file_group) {
    const fs::path abs_path = resolve(item.rel_path);
    std::string text;
    try {
      if (!lies_under(abs_path.string(), root)) throw std::runtime_error("its real path lies outside the project root");
      text = strip_unicode(read_text_file(abs_path.string()));
    } catch (const std::exception& e) {
      log()->error("Error reading file {}: {}", escape_controls(abs_path.string()), escape_controls(e.what()));
      continue;
    }
    // Each block is labelled with the relative path, the same form the prompt's example asks the
    // LLM to return as filepath.
    contents += item.rel_path;
    contents += "\n```\n";
    contents += text;
    contents += "\n```\n\n";
  }
  return contents;
}

std::vector<SummaryRecord> summarise_group(const FileGroup& file_group, const DigestConfig& config,
                                           KeptChunkSummaries* kept) {
  if (file_group.empty()) return {};
  // A lone file goes through summarise_file, so it can be chunked when large, and its filepath is
  // set by the code rather than by the LLM.
  if (file_group.size() == 1) return summarise_file(file_group.front().rel_path, config, kept);

  // Both the example and the response model gain a filepath field, because one answer holds
  // records for several files and each must name its own.
  Json extended_file_summary_format = file_summary_format();
  extended_file_summary_format["filepath"] = "<relative filepath>";
  Json multi_summary_format = Json::object();
  multi_summary_format["summaries"] = Json::array({extended_file_summary_format});
  ResponseModelPtr extended = FileSummaryModel()->extend("ExtendedFileSummaryModel", {{"filepath", FieldType::text()}});
  ResponseModelPtr summaries = ResponseModel::make("Summaries", {{"summaries", FieldType::list_of(extended)}});

  std::string prompt(group_summary_prompt);
  prompt += json_text(multi_summary_format, 4);
  prompt += "\n\n=============\nFILE CONTENTS\n=============\n\n";
  prompt += get_file_group_contents(file_group);
  prompt += "\n";

  Json answer = request_records(config, prompt, summaries);
  // at throws when the answer has no summaries key, which fails the attempt.
  const Json& records = answer.at("summaries");
  if (!records.is_array()) throw std::runtime_error("The group answer's summaries are not a list");
  std::vector<SummaryRecord> result;
  result.reserve(records.size());
  // Each record is kept as the LLM returned it and marked complete; records are not matched to the
  // group's files here.
  for (const Json& record : records) result.push_back({record, true});
  return result;
}

// ---- Single files and large files.

std::vector<SummaryRecord> summarise_file(const std::string& rel_path, const DigestConfig& config,
                                          KeptChunkSummaries* kept) {
  // The root check comes before any read, so a link resolving outside the project is not opened.
  const fs::path abs_path = resolve(rel_path);
  if (!lies_under(abs_path.string(), canonical_project_root())) {
    log()->error("Not summarising {}: its real path {} lies outside the project root", escape_controls(rel_path),
                 escape_controls(abs_path.string()));
    return {};
  }
  std::string contents;
  try {
    contents = read_text_file(abs_path.string());
  } catch (const std::system_error& e) {
    // Only a missing file is logged and skipped; any other read error propagates and fails the
    // attempt.
    if (e.code() != std::errc::no_such_file_or_directory) throw;
    log()->error("File not found during summarization: {}", escape_controls(abs_path.string()));
    return {};
  }
  const std::string model_name(config.model->name());
  const std::size_t max_tokens = config.limits().file_tokens;
  // Only the choice of path needs the count: it stops once it passes the limit.
  const std::size_t total_tokens = count_tokens(contents, model_name, max_tokens);
  // Files over the limit are chunked with the limit itself as the chunk size, so each chunk fits
  // one request.
  if (total_tokens > max_tokens) return summarise_in_chunks(rel_path, contents, max_tokens, config, kept);

  std::string prompt(file_summary_prompt);
  prompt += json_text(file_summary_format(), 4);
  prompt += "\n\nFilepath: ";
  prompt += rel_path;
  prompt += "\n\n```\n";
  prompt += contents;
  prompt += "\n```\n";
  Json record = request_records(config, prompt, FileSummaryModel());
  // The path is set from the caller's value, overwriting any filepath key the answer may carry.
  record["filepath"] = rel_path;
  return {SummaryRecord{std::move(record), true}};
}

std::vector<std::string> get_chunk_summaries(const std::string& filepath, const std::string& contents,
                                             std::size_t chunk_size, const DigestConfig& config, std::size_t* failed,
                                             KeptChunkSummaries* kept) {
  // Chunks are cut in the configured model's own encoding, so chunk_size is in the same unit as
  // the limits.
  const Encoding& encoding = encoding_for_model(config.model->name());
  // Special-token texts are encoded as the plain text they are, so the chunks cover all of it.
  const std::vector<std::uint32_t> all_tokens = encoding.encode(contents);
  const std::size_t total_length = all_tokens.size();
  // A chunk size of 0 would give a step of 0, so it is raised to 1.
  chunk_size = std::max<std::size_t>(chunk_size, 1);
  // A chunk size of 100000 gives an overlap of 10000 and a step of 90000. A 250000-token file then
  // needs ceil(150000 / 90000) + 1 = 3 chunks: [0, 100000), [90000, 190000) and [180000, 250000).
  const auto overlap = static_cast<std::size_t>(static_cast<double>(chunk_size) * 0.1);
  const std::size_t step = chunk_size - overlap;
  const std::size_t num_chunks =
      total_length <= chunk_size ? 1
                                 : static_cast<std::size_t>(std::ceil(static_cast<double>(total_length - chunk_size) /
                                                                      static_cast<double>(step))) +
                                       1;

  // Kept summaries are tied to a digest of the text plus the chunk size. If either differs, or the
  // chunk count does, every slot is cleared, since the old chunk boundaries would not line up.
  if (kept) {
    std::string text_key = sha256_hex(contents) + " " + std::to_string(chunk_size);
    if (kept->text_key != text_key || kept->by_chunk.size() != num_chunks) {
      kept->text_key = std::move(text_key);
      kept->by_chunk.assign(num_chunks, std::nullopt);
    }
    std::size_t reused = 0;
    for (const auto& summary : kept->by_chunk) reused += summary ? 1 : 0;
    if (reused > 0)
      log()->info("Reusing {} of the {} chunk summaries of {} from an earlier attempt", reused, num_chunks,
                  escape_controls(filepath));
  }

  std::vector<std::string> chunk_summaries;
  if (failed) *failed = 0;
  for (std::size_t i = 0; i < num_chunks; ++i) {
    // A chunk summarised in an earlier attempt is reused without a request and without checking
    // the stop.
    if (kept && kept->by_chunk[i]) {
      chunk_summaries.push_back(*kept->by_chunk[i]);
      continue;
    }
    if (config.stop.stop_requested()) throw OperationCancelled{};
    // begin never passes the token count, so the last chunk ends at total_length and may be
    // shorter than the rest.
    const std::size_t begin = std::min(i * step, total_length);
    const std::size_t end = std::min(begin + chunk_size, total_length);
    std::string chunk_text =
        replace_invalid_utf8(encoding.decode(std::span<const std::uint32_t>(all_tokens.data() + begin, end - begin)));
    std::string prompt = "\nThe following is chunk " + std::to_string(i + 1) + " of " + std::to_string(num_chunks) +
                         " from the file: " + filepath;
    prompt += chunk_summary_prompt;
    prompt += chunk_text;
    prompt += "\n```\n";
    try {
      // A chunk that fails is left out rather than failing the attempt, so no policy of the
      // summaries' retries it: the client's own retries stay.
      LlmParams params;
      params.timeout = config.request_timeout;
      params.stop = config.stop;
      Answers answers = call_ai(*config.model, prompt, params);
      if (answers.empty()) throw std::runtime_error("The LLM gave no answer");
      const Json& reply = answers[0];
      // A plain-text answer is used as is; any other JSON is written compactly, since an indent of
      // -1 puts it on one line.
      chunk_summaries.push_back(reply.is_string() ? reply.get<std::string>() : json_text(reply, -1));
      // Stored at once, so a later failure in another chunk or in the combining request does not
      // lose it.
      if (kept) kept->by_chunk[i] = chunk_summaries.back();
    } catch (const std::exception& e) {
      log()->error("Failed to get summary for chunk {}/{} of file {}: {}", i + 1, num_chunks, escape_controls(filepath),
                   escape_controls(e.what()));
      // Chunk failures are counted, not rethrown, so the combined record can still be built from
      // the other chunks.
      if (failed) ++*failed;
    }
  }
  return chunk_summaries;
}

std::vector<SummaryRecord> summarise_in_chunks(const std::string& filepath, const std::string& contents,
                                               std::size_t chunk_size, const DigestConfig& config,
                                               KeptChunkSummaries* kept) {
  std::size_t failed = 0;
  std::vector<std::string> chunk_summaries = get_chunk_summaries(filepath, contents, chunk_size, config, &failed, kept);
  // When every chunk failed there is nothing to combine, so no record is returned and no combining
  // request is made.
  if (chunk_summaries.empty()) {
    log()->warn("No chunk summaries generated for large file: {}", escape_controls(filepath));
    return {};
  }
  std::string aggregated_summaries;
  for (std::size_t i = 0; i < chunk_summaries.size(); ++i) {
    // Summaries are joined in chunk order, separated by --- lines; a failed chunk just leaves a
    // gap.
    if (i > 0) aggregated_summaries += "\n---\n";
    aggregated_summaries += chunk_summaries[i];
  }
  std::string prompt(chunk_combine_prompt_opening);
  prompt += filepath;
  prompt += chunk_combine_prompt_closing;
  prompt += json_text(file_summary_format(), 4);
  prompt += "\n\n===============\nCHUNK SUMMARIES\n===============\n\n";
  prompt += aggregated_summaries;
  prompt += "\n\n";
  // A failure here throws out to the worker's retry, while `kept` still holds the chunk summaries
  // for the next attempt.
  Json record = request_records(config, prompt, FileSummaryModel());
  record["filepath"] = filepath;
  if (failed > 0)
    log()->warn(
        "The summary of large file {} covers {} of its {} chunks; it is stored without a checksum so the next "
        "refresh summarises it again",
        escape_controls(filepath), chunk_summaries.size(), chunk_summaries.size() + failed);
  // complete is false when any chunk failed, so the record is stored without a checksum and asked
  // for again on the next refresh.
  return {SummaryRecord{std::move(record), failed == 0}};
}

// ---- Pool tasks.

std::vector<SummaryRecord> summarise_group_worker(const FileGroup& file_group, const DigestConfig& config,
                                                  std::stop_token stop) {
  // `stop` (the pool's) keeps further attempts from starting; a request under way ends early
  // only for the user's stop (config.stop), so an answer already paid for still arrives.
  KeptChunkSummaries kept;
  // `kept` is declared outside the lambda, so it lasts across the attempts of this task; each
  // attempt logs its thread first.
  return with_retry("summarise_group_worker", config, stop, [&] {
    log()->info("summarise_group_worker running in {}", current_thread_name());
    return summarise_group(file_group, config, &kept);
  });
}

std::vector<SummaryRecord> summarise_file_worker(const std::string& rel_path, const DigestConfig& config,
                                                 std::stop_token stop) {
  // Same shape as the group worker, with its own `kept` for this one file.
  KeptChunkSummaries kept;
  return with_retry("summarise_file_worker", config, stop, [&] {
    log()->info("summarise_file_worker running in {}", current_thread_name());
    return summarise_file(rel_path, config, &kept);
  });
}

}  // namespace drovik
