/*
 * Talks to the hosted backend's identity, token and document services, each public call building
 * one request and passing it through send, which sets the time limits, turns a status outside 2xx
 * into an error and parses the body as JSON. Identity calls go through post_identity with the
 * project's API key in the query, and document calls go through send_document with a bearer ID
 * token. Document paths are checked and encoded one segment at a time before they join the base
 * address. Base addresses come from settings() and the project id and key from cloud_profile(),
 * read on each call.
 */
#include "backend/firebase.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include "backend/cloud_profile.h"
#include "base/base64.h"
#include "base/env.h"
#include "base/http.h"
#include "base/text.h"

namespace drovik {
namespace {

// A dead service must not hold a command (with the prompt disabled) for long; the
// services answer in well under a second when they are healthy.
constexpr std::chrono::seconds kConnectLimit{5};
constexpr std::chrono::seconds kTotalLimit{15};

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

// The key identifies the project, not a person, but it is still kept out of every message:
// error texts name the service, never the address.
std::string api_key_query() { return url_encode(cloud_profile().FIREBASE_API_KEY); }

// Only reached from send after the status check, so an error answer never arrives here.
Json decode(const HttpResponse& response, std::string_view service) {
  try {
    return Json::parse(response.body);
  } catch (const Json::parse_error&) {
    // The parser's own message quotes the bytes it read, which may be a token.
    throw BackendDecodeError(std::string(service) + " answered with a body that is not JSON");
  }
}

// Compact output with no indentation; non-ASCII text stays UTF-8 instead of being escaped, and
// only bytes that are not valid UTF-8 change.
std::string to_json_text(const Json& body) {
  // Invalid UTF-8 (a pasted binary fragment) is replaced rather than losing the request.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Every request of this file passes here, so the limits and the stop token apply to all of them.
// The status is checked before decoding: an error answer surfaces as HttpStatusError with its
// body, never as a decode failure of that body.
Json send(std::string method, std::string url, Headers headers, std::string body, std::string_view service,
          std::stop_token stop) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.connect_timeout = kConnectLimit;
  request.timeout = kTotalLimit;
  request.stop = std::move(stop);
  HttpResponse response = http_send(request);
  raise_for_status(response, service);
  return decode(response, service);
}

// The endpoint follows "accounts:", so "signUp" addresses ".../v1/accounts:signUp?key=<encoded
// key>".
Json post_identity(std::string_view endpoint, const Json& body, std::stop_token stop) {
  return send(
      "POST",
      join_url(settings().IDENTITY_BASE_URL, "/v1/accounts:" + std::string(endpoint) + "?key=" + api_key_query()),
      {{"Content-Type", "application/json"}}, to_json_text(body), "the identity service", std::move(stop));
}

// The token is checked before it enters the header, so a line break cannot start a second header
// line.
Headers bearer(const std::string& id_token) {
  if (!is_safe_header_value(id_token)) throw std::invalid_argument("the ID token holds a line break");
  return {{"Authorization", "Bearer " + id_token}};
}

// A segment must be a single, non-empty, non-dot path step, so one identifier names exactly one
// level of the path.
void check_segment(std::string_view segment, std::string_view what) {
  if (segment.empty() || segment == "." || segment == ".." || segment.find('/') != std::string_view::npos)
    throw std::invalid_argument(std::string(what) + " is not a valid document path segment");
}

// Each segment is encoded on its own, so "?", "#" or "%" in an identifier stay part of it;
// empty and dot segments are refused because they would address another document.
std::string encode_document_path(std::string_view path) {
  std::string encoded;
  std::size_t start = 0;
  // Walks the slash-separated segments: "users/abc" yields "users" then "abc", while "users/",
  // "users//abc" and an empty path fail on an empty segment. The slashes between segments are
  // added here, not encoded.
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    check_segment(segment, "a part of the document path");
    if (!encoded.empty()) encoded += '/';
    encoded += url_encode(segment);
    if (slash == std::string_view::npos) return encoded;
    start = slash + 1;
  }
}

std::string document_url(std::string_view document_path) {
  return get_firestore_base_url() + "/" + encode_document_path(document_path);
}

Json fields_body(const Json& data) {
  Json body = Json::object();
  body["fields"] = data;
  return body;
}

// GET and DELETE pass no body and then carry only the Authorization header, without a
// Content-Type.
Json send_document(std::string method, std::string url, const std::string& id_token, std::optional<Json> body,
                   std::stop_token stop) {
  Headers headers = bearer(id_token);
  std::string text;
  if (body) {
    headers.emplace_back("Content-Type", "application/json");
    text = to_json_text(*body);
  }
  return send(std::move(method), std::move(url), std::move(headers), std::move(text), "the document service",
              std::move(stop));
}

// Reads an "exp" claim given as an integer, a float or a decimal string; anything else, or a value
// outside long long, gives nullopt.
std::optional<long long> to_integer(const Json& exp) {
  if (exp.is_number_integer()) {
    // An unsigned value above the largest long long would not convert correctly, so it is refused.
    if (exp.is_number_unsigned() &&
        exp.get<unsigned long long>() > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      return std::nullopt;
    return exp.get<long long>();
  }
  if (exp.is_number_float()) {
    // Fractions are cut toward zero, so 1700000000.9 becomes 1700000000; the bound keeps the cast
    // in range, and NaN fails the comparison and is refused.
    double value = std::trunc(exp.get<double>());
    if (!(std::fabs(value) < 9.2e18)) return std::nullopt;
    return static_cast<long long>(value);
  }
  if (exp.is_string()) {
    std::string text = exp.get<std::string>();
    // Surrounding blanks are ignored, so " 1700000000\n" reads as 1700000000; a blank-only string
    // has no begin and is refused.
    std::size_t begin = text.find_first_not_of(" \t\r\n");
    std::size_t end = text.find_last_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::nullopt;
    std::string_view digits(text.data() + begin, end - begin + 1);
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // At most 18 digits keeps value * 10 + digit below the long long limit, so the loop cannot
    // overflow; a 19-digit string is refused even when it would fit, and a lone sign leaves no
    // digits.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    long long value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
  }
  return std::nullopt;
}

}  // namespace

Json auth_sign_in(const std::string& email, const std::string& password, std::stop_token stop) {
  Json body = Json::object();
  body["email"] = email;
  body["password"] = password;
  body["returnSecureToken"] = true;
  return post_identity("signInWithPassword", body, std::move(stop));
}

Json auth_sign_up(const std::string& email, const std::string& password, std::stop_token stop) {
  Json body = Json::object();
  body["email"] = email;
  body["password"] = password;
  body["returnSecureToken"] = true;
  return post_identity("signUp", body, std::move(stop));
}

Json verify_email(const std::string& id_token, std::stop_token stop) {
  Json body = Json::object();
  body["requestType"] = "VERIFY_EMAIL";
  body["idToken"] = id_token;
  return post_identity("sendOobCode", body, std::move(stop));
}

Json send_password_reset_email(const std::string& email, std::stop_token stop) {
  Json body = Json::object();
  body["requestType"] = "PASSWORD_RESET";
  body["email"] = email;
  return post_identity("sendOobCode", body, std::move(stop));
}

Json get_auth_user_data(const std::string& id_token, std::stop_token stop) {
  Json body = Json::object();
  body["idToken"] = id_token;
  Json answer = post_identity("lookup", body, std::move(stop));
  // An answer without a non-empty "users" array, including one that is not an object, counts as no
  // user.
  const Json* users = answer.is_object() && answer.contains("users") ? &answer["users"] : nullptr;
  if (!users || !users->is_array() || users->empty())
    throw std::runtime_error("No user data found for the provided idToken.");
  return (*users)[0];
}

Json refresh_id_token(const std::optional<std::string>& refresh_token, std::stop_token stop) {
  // The token service takes a form body rather than JSON.
  std::string form = form_encode({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token.value_or("")}});
  return send("POST", join_url(settings().TOKEN_BASE_URL, "/v1/token?key=" + api_key_query()),
              {{"Content-Type", "application/x-www-form-urlencoded"}}, std::move(form), "the token service",
              std::move(stop));
}

// Splits on dots into at most three parts: "h.p.s" goes on, "h.p" gives 0, and "h.p.s.x" gives 0
// as soon as a fourth part begins. Only the middle part is decoded, and every failure yields 0
// rather than throwing.
long long get_token_expiry(std::string_view token) {
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = token.find('.', start);
    if (count == parts.size()) return 0;
    parts[count++] = token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return 0;
  std::optional<std::string> payload = decode_base64(parts[1], Base64Form::kLenient);
  if (!payload) return 0;
  try {
    Json claims = Json::parse(*payload);  // also refuses bytes that are not UTF-8
    if (!claims.is_object()) return 0;
    auto exp = claims.find("exp");
    if (exp == claims.end()) return 0;
    return to_integer(*exp).value_or(0);
  } catch (const Json::exception&) {
    return 0;
  }
}

// The database segment is fixed to "(default)"; the project id is percent-encoded before it enters
// the path.
std::string get_firestore_base_url() {
  return join_url(settings().FIRESTORE_BASE_URL,
                  "/v1/projects/" + url_encode(cloud_profile().FIREBASE_PROJECT_ID) + "/databases/(default)/documents");
}

Json create_document(const std::string& collection, const std::optional<std::string>& document_id, const Json& data,
                     const std::string& id_token, std::stop_token stop) {
  std::string url = document_url(collection);
  // An empty identifier counts as none, so no documentId query is added; a non-empty one must pass
  // the same segment check as path parts.
  if (document_id && !document_id->empty()) {
    check_segment(*document_id, "the document identifier");
    url += "?documentId=" + url_encode(*document_id);
  }
  return send_document("POST", std::move(url), id_token, fields_body(data), std::move(stop));
}

Json get_document(const std::string& document_path, const std::string& id_token, std::stop_token stop) {
  return send_document("GET", document_url(document_path), id_token, std::nullopt, std::move(stop));
}

Json update_document(const std::string& document_path, const Json& data, const std::string& id_token,
                     std::stop_token stop) {
  // Each top-level key becomes one mask entry: {"a": …, "b": …} gives
  // "updateMask.fieldPaths=a&updateMask.fieldPaths=b".
  if (!data.is_object()) throw std::invalid_argument("field data must be a mapping of field names");
  std::string mask;
  for (const auto& [name, value] : data.items()) {
    if (!mask.empty()) mask += '&';
    mask += "updateMask.fieldPaths=" + url_encode(name);
  }
  return send_document("PATCH", document_url(document_path) + "?" + mask, id_token, fields_body(data), std::move(stop));
}

Json overwrite_document(const std::string& document_path, const Json& data, const std::string& id_token,
                        std::stop_token stop) {
  return send_document("PATCH", document_url(document_path), id_token, fields_body(data), std::move(stop));
}

Json delete_document(const std::string& document_path, const std::string& id_token, std::stop_token stop) {
  return send_document("DELETE", document_url(document_path), id_token, std::nullopt, std::move(stop));
}

void register_new_user_in_firestore(const std::string& user_id, const std::optional<std::string>& email,
                                    const std::string& id_token, std::stop_token stop) {
  // The id names the document: one that is not a single segment would address another.
  check_segment(user_id, "the user id");
  std::string user_doc_path = "users/" + user_id;
  // Existence is probed by reading: a successful read falls through to the throw below, a 404
  // leads to creation, and any other status is rethrown. The stop token is copied rather than
  // moved because the create may still need it.
  try {
    get_document(user_doc_path, id_token, stop);
  } catch (const HttpStatusError& error) {
    if (error.status != 404) throw;
    Json fields = Json::object();
    // Without an email the field is written as a stringValue holding null.
    fields["email"] = {{"stringValue", email ? Json(*email) : Json(nullptr)}};
    fields["user_id"] = {{"stringValue", user_id}};
    fields["created_at"] = {{"timestampValue", document_time(std::chrono::system_clock::now())}};
    create_document("users", user_id, fields, id_token, stop);
    return;
  }
  throw std::runtime_error("User already exists in Firestore.");
}

std::string document_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto since_epoch = when.time_since_epoch();
  // floor rounds toward minus infinity, so the milliseconds stay between 0 and 999 even before the
  // epoch: half a second before it reads "1969-12-31T23:59:59.500Z", and 1.2345 s after it
  // "1970-01-01T00:00:01.234Z".
  auto whole_seconds = floor<seconds>(since_epoch);
  auto millis = duration_cast<milliseconds>(since_epoch - whole_seconds).count();
  std::time_t t = static_cast<std::time_t>(whole_seconds.count());
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

}  // namespace drovik
