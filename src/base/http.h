#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovik {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{60'000};  // the whole exchange
  /// When requested, the exchange is abandoned within a fraction of a second and http_send
  /// throws OperationCancelled (base/cancelled.h).
  std::stop_token stop;
  /// When a kept-alive connection closes before any answer, libcurl sends the request again
  /// on a new connection by itself. False makes that an HttpTransportError instead, so that
  /// the caller's own retry policy decides about the second send and logs it: for requests
  /// that are paid for or must not go out twice unseen.
  bool resend_on_dead_connection = true;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  Headers headers;  // names lower-cased

  bool ok() const { return status >= 200 && status < 300; }
  /// The first header of that (lower-case) name, or empty.
  std::string header(std::string_view name) const;
};

/// The request never got an answer: no connection, a dropped connection, a time-out, a TLS
/// failure.
struct HttpTransportError : std::runtime_error {
  explicit HttpTransportError(const std::string& what, bool timed_out = false)
      : std::runtime_error(what), timed_out(timed_out) {}
  /// The exchange ran past its `timeout` once connected: the service took the request and
  /// may still be working on it. A connect that runs out of time is not counted here.
  bool timed_out;
};

/// An answer with a status outside 2xx, when the caller asked for one to raise.
struct HttpStatusError : std::runtime_error {
  HttpStatusError(long status, std::string body, const std::string& what)
      : std::runtime_error(what), status(status), body(std::move(body)) {}
  long status;
  std::string body;
};

/// Sends one request with TLS verification on and the settings' CA bundle. Any status is
/// returned; a transport failure throws HttpTransportError (its message never holds the
/// URL's query, where keys may travel). Safe to call from many threads at once.
///
/// Connections are kept alive: each thread keeps its own idle connections (at most
/// kIdleConnectionsPerThread, closed when the thread ends) and reuses them for its next
/// requests to the same host, and all threads share the DNS cache and TLS sessions, so a new
/// thread's first connection resumes a session instead of a full handshake.
HttpResponse http_send(const HttpRequest& request);

/// Idle connections one thread keeps open (one per service it talks to, with room to spare).
inline constexpr long kIdleConnectionsPerThread = 4;

/// How long the response asks the client to wait before trying again: `retry-after-ms`
/// (milliseconds), else `Retry-After` in seconds (a fraction accepted) or as an HTTP date.
/// Nothing when neither header is there or readable; the value may be 0 or negative.
std::optional<double> retry_after_seconds(const HttpResponse& response);

/// Throws HttpStatusError ("HTTP <status> from <what>") unless the status is 2xx.
const HttpResponse& raise_for_status(const HttpResponse& response, std::string_view what);

/// `key=value&...` with both sides percent-encoded, for query strings and form bodies.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

/// True when `value` can travel in a header as it is (no CR, LF or NUL).
bool is_safe_header_value(std::string_view value);

}  // namespace drovik
