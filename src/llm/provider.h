#pragma once

// What every LLM provider takes and gives back, and the one HTTP exchange they all make.
//
// A provider is one function (model identifier, cleaned prompt, params) -> ProviderResult.
// It raises on every failure, never changes `params` (one params object may serve several
// requests at once) and can be called from several threads at the same time.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json.h"
#include "base/retry_timing.h"
#include "llm/response_model.h"

namespace drovik {

/// The request parameters of one call.
struct LlmParams {
  /// When set, the answer is JSON of this model, returned as a plain mapping.
  ResponseModelPtr response_format;
  /// Sent only to models that accept it (LlmModel::accepts_reasoning_effort).
  std::optional<std::string> reasoning_effort;
  /// Time-outs of the HTTP exchange. The total is generous: a long structured answer from a
  /// reasoning model takes minutes.
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds timeout{600'000};
  /// Abandons the request when requested; the call then throws OperationCancelled.
  std::stop_token stop;
  /// Set by a caller that runs its own retry policy around the call (the file summaries, the
  /// ignore-list planner): the request is then sent once, with no retry of the client's, so
  /// that the caller's policy alone says how often it goes out and how long it waits.
  bool caller_retries = false;
};

/// What one request cost, as the provider counted it.
struct Usage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  double cost = 0.0;  // dollars
};

/// Element 0 is the reply text (a JSON string) or, with a response model, the answer mapping,
/// which belongs to the caller.
using Answers = std::vector<Json>;

struct ProviderResult {
  Answers answers;
  std::optional<Usage> usage;  // none when the service reported no usage
};

using Provider =
    std::function<ProviderResult(std::string_view model, std::string_view prompt, const LlmParams& params)>;

/// A request that failed: no answer, an error status, or an answer that cannot be used.
/// `status` is the HTTP status when the service answered with one outside 2xx, else 0.
/// `retry_after` is the wait in seconds that the failing answer asked for (retry-after-ms or
/// Retry-After, read as the client's own retries read them), when more than 0, and at most the
/// policy's `max_retry_after`: a caller that retries on its own must not come back sooner than
/// the service said.
/// The message names the service and carries the service's own error text, never a key.
struct LlmProviderError : std::runtime_error {
  explicit LlmProviderError(const std::string& what, long status = 0, std::optional<double> retry_after = {})
      : std::runtime_error(what), status(status), retry_after(retry_after) {}
  long status;
  std::optional<double> retry_after;
};

/// The `retry_after` of the LlmProviderError that `error` is or holds nested (outermost first);
/// nothing when no such error asked for a wait. For the callers' own retry policies.
std::optional<double> service_asked_wait(const std::exception& error);

/// One JSON request to an LLM service.
struct ServiceRequest {
  std::string service;  // "OpenAI", as the messages name it
  std::string url;      // carries no key
  Headers headers;      // the key travels here
  std::string secret;   // the key, kept out of every message
  Json body;
};

/// How a request that failed for a passing reason is sent again, as the services' own client
/// libraries do by default (the "Retries" sections of the OpenAI and Anthropic libraries'
/// documentation: two retries, short exponential back-off with jitter, retry-after-ms and
/// Retry-After honoured): after no answer (the connection refused, dropped or timed out while
/// connecting) and after HTTP 408, 409, 429 and 5xx; never after another status (a rejected
/// key, 401 or 403, above all) nor after an exchange that ran past the params' `timeout`,
/// the caller's limit on the whole exchange, which three attempts would triple.
struct ServiceRetryPolicy {
  int max_retries = 2;  // requests after the first
  /// The wait before retry n (n = 0, 1, ...): min(initial_delay x 2^n, max_delay), less a
  /// random quarter at most, unless the answer's Retry-After (or retry-after-ms) asks for
  /// more than 0 and at most `max_retry_after` seconds, which is then waited exactly.
  double initial_delay = 0.5;
  double max_delay = 8.0;
  double max_retry_after = 60.0;
  RetryTiming timing = RetryTiming::real();
};

/// The policy every provider request follows (the one above by default).
ServiceRetryPolicy service_retry_policy();
/// Puts `policy` in its place for the requests that start from then on.
void replace_service_retry_policy_for_testing(ServiceRetryPolicy policy);

/// POSTs the request's body as JSON with the params' time-outs and returns the decoded
/// answer, retrying under service_retry_policy() unless `params.caller_retries` is set (then
/// the one attempt's failure is raised as it is): each retry is one warning line naming the
/// status (or the transport failure) and the wait, and every wait ends at once when
/// `params.stop` is requested, with OperationCancelled. Every send is an attempt of that
/// policy: a kept-alive connection that closes without an answer is a failed attempt, never
/// sent again by the HTTP library on its own. Raises LlmProviderError for a
/// transport failure, a status outside 2xx (with the service's own error message taken from
/// the error body) and an answer that is not a JSON object. Text that cannot be encoded as
/// UTF-8 is replaced, not refused.
Json post_to_service(const ServiceRequest& request, const LlmParams& params);

/// The text under `key` in `object`, or empty when `object` is no object or the value no text.
std::string text_field(const Json& object, const char* key);

/// `text` with every occurrence of `secret` replaced by "[redacted]".
std::string redact(std::string text, std::string_view secret);

}  // namespace drovik
