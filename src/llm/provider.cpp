#include "llm/provider.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

#include "base/cancelled.h"
#include "base/logger.h"
#include "base/text.h"

namespace drovik {
namespace {

constexpr std::size_t kMaxServiceMessage = 600;

// A body that is not the service's JSON error (a proxy's HTML page, say): its first words,
// on one line, so the user still learns something.
std::string excerpt(std::string_view body) {
  std::string out;
  for (char c : body.substr(0, 200)) out += std::iscntrl(static_cast<unsigned char>(c)) ? ' ' : c;
  auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  out.erase(0, first);
  out.erase(out.find_last_not_of(' ') + 1);
  return out;
}

// The three services all answer an error with {"error": {"message": ..., and a kind}}; the
// kind sits in "status" (Gemini) or "type" (OpenAI, Anthropic). The secret goes before any
// text is cut short: a key cut in two no longer matches and would leak its first half.
std::string service_error_text(std::string_view body, std::string_view secret) {
  Json parsed = Json::parse(body.begin(), body.end(), nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    auto error = parsed.find("error");
    if (error != parsed.end() && error->is_string()) return redact(error->get<std::string>(), secret);
    if (error != parsed.end() && error->is_object()) {
      std::string message;
      if (auto m = error->find("message"); m != error->end() && m->is_string()) message = m->get<std::string>();
      std::string kind;
      for (const char* key : {"status", "type", "code"}) {
        if (auto k = error->find(key); k != error->end() && k->is_string()) {
          kind = k->get<std::string>();
          break;
        }
      }
      if (!kind.empty() && message.find(kind) == std::string::npos)
        message = message.empty() ? kind : message + " (" + kind + ")";
      if (!message.empty()) return redact(std::move(message), secret);
    }
  }
  std::string text = excerpt(redact(std::string(body), secret));
  return text.empty() ? "no error message" : text;
}

std::string clip(std::string text) {
  if (text.size() > kMaxServiceMessage) {
    text.resize(kMaxServiceMessage);
    text += "...";
  }
  return text;
}

std::mutex policy_mutex;
std::shared_ptr<const ServiceRetryPolicy> current_policy = std::make_shared<ServiceRetryPolicy>();

std::shared_ptr<const ServiceRetryPolicy> policy_in_force() {
  std::lock_guard lock(policy_mutex);
  return current_policy;
}

bool is_transient(long status) { return status == 408 || status == 409 || status == 429 || status >= 500; }

// The wait the answer asks for, when it is one to believe: a minute at most by default.
std::optional<double> believed_retry_after(const ServiceRetryPolicy& policy, const HttpResponse& response) {
  std::optional<double> asked = retry_after_seconds(response);
  if (asked && *asked > 0 && *asked <= policy.max_retry_after) return asked;
  return std::nullopt;
}

// The wait the answer asks for, at most the policy's longest, for a caller that retries on its
// own: such a caller has few attempts, and one that comes back sooner than asked wastes one.
std::optional<double> capped_retry_after(const ServiceRetryPolicy& policy, const HttpResponse& response) {
  std::optional<double> asked = retry_after_seconds(response);
  if (asked && *asked > 0) return std::min(*asked, policy.max_retry_after);
  return std::nullopt;
}

double wait_before_retry(const ServiceRetryPolicy& policy, int retry, const HttpResponse* response) {
  if (response)
    if (std::optional<double> asked = believed_retry_after(policy, *response)) return *asked;
  double backoff = std::min(policy.initial_delay * std::pow(2.0, retry), policy.max_delay);
  return std::max(0.0, backoff * (1.0 - 0.25 * policy.timing.uniform(0.0, 1.0)));
}

}  // namespace

ServiceRetryPolicy service_retry_policy() { return *policy_in_force(); }

void replace_service_retry_policy_for_testing(ServiceRetryPolicy policy) {
  auto replacement = std::make_shared<const ServiceRetryPolicy>(std::move(policy));
  std::lock_guard lock(policy_mutex);
  current_policy = std::move(replacement);
}

std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "[redacted]");
  return text;
}

std::optional<double> service_asked_wait(const std::exception& error) {
  if (const auto* provider_error = dynamic_cast<const LlmProviderError*>(&error);
      provider_error && provider_error->retry_after)
    return provider_error->retry_after;
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    return service_asked_wait(cause);
  } catch (...) {
    // A cause that is no std::exception carries no wait.
  }
  return std::nullopt;
}

std::string text_field(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Json post_to_service(const ServiceRequest& request, const LlmParams& params) {
  auto log = get_logger(lower(request.service));
  HttpRequest http;
  http.method = "POST";
  http.url = request.url;
  http.headers = request.headers;
  http.headers.emplace_back("Content-Type", "application/json");
  // Prompts carry file contents, which need not be valid UTF-8; a replacement character is
  // better than a request that cannot be sent.
  http.body = request.body.dump(-1, ' ', false, Json::error_handler_t::replace);
  http.connect_timeout = params.connect_timeout;
  http.timeout = params.timeout;
  http.stop = params.stop;
  // A second send by libcurl itself would be a second paid request outside the budget and
  // the log; it becomes a failure that the policy below counts, or the caller's.
  http.resend_on_dead_connection = false;

  std::shared_ptr<const ServiceRetryPolicy> policy = policy_in_force();
  const int max_retries = params.caller_retries ? 0 : policy->max_retries;
  HttpResponse response;
  for (int retry = 0;; ++retry) {
    log->debug("POST {} ({} bytes)", escape_controls(request.url), http.body.size());
    auto started = std::chrono::steady_clock::now();
    std::string failure;  // why this attempt brought no usable answer
    bool transient = false;
    bool answered = false;
    try {
      response = http_send(http);
      answered = true;
    } catch (const HttpTransportError& e) {
      failure = redact(request.service + " request failed: " + e.what(), request.secret);
      transient = !e.timed_out;
    } catch (const std::exception& e) {
      failure = redact(request.service + " request failed: " + e.what(), request.secret);
    }
    if (answered) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      log->debug("{} answered HTTP {} in {} ms", request.service, response.status, elapsed.count());
      if (response.ok()) break;
      transient = is_transient(response.status);
      failure = "HTTP " + std::to_string(response.status);
    }
    if (!transient || retry >= max_retries) {
      if (!answered) {
        log->warn("{}", escape_controls(failure));
        throw LlmProviderError(failure);
      }
      std::string message = redact(request.service + " answered HTTP " + std::to_string(response.status) + ": " +
                                       clip(service_error_text(response.body, request.secret)),
                                   request.secret);
      // The service's own words: whatever bytes it sent.
      log->warn("{}", escape_controls(message));
      throw LlmProviderError(message, response.status, capped_retry_after(*policy, response));
    }
    if (params.stop.stop_requested()) throw OperationCancelled{};
    double wait = wait_before_retry(*policy, retry, answered ? &response : nullptr);
    // The status or the transport failure only: an error body may quote the request.
    log->warn("{}{}; retry {} of {} in {:.2f} s", answered ? request.service + " answered " : std::string(),
              escape_controls(failure), retry + 1, max_retries, wait);
    if (!policy->timing.wait(wait, params.stop)) throw OperationCancelled{};
  }

  Json answer = Json::parse(response.body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    std::string message = request.service + " sent an answer that is not a JSON object";
    log->warn("{}", message);
    throw LlmProviderError(message);
  }
  return answer;
}

}  // namespace drovik
