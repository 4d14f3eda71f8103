#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.h"

namespace drovik {

// The client of the hosted backend: the identity, token and document services. Every call
// below but the plain functions sends exactly one HTTPS request on the calling thread (run
// it as a background task), with connect and total time limits, and returns the decoded
// JSON answer. Each takes the caller's stop token last (the application's, App::stop_token):
// requesting it abandons the request under way with OperationCancelled. Nothing is retried,
// logged or cached. Failures:
//   - a status outside 2xx: HttpStatusError (app/http.h), carrying the status and body;
//   - no answer (refused, reset, time limit): HttpTransportError;
//   - a 2xx answer that is not JSON: BackendDecodeError;
//   - a value that cannot travel safely (a line break in a token, a document path that
//     would leave its document): std::invalid_argument, before anything is sent.
// No error text quotes a key, a token or an answer's body.

/// A success answer whose body is not JSON.
struct BackendDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- Identity and token calls (base addresses: IDENTITY_BASE_URL, TOKEN_BASE_URL).

Json auth_sign_in(const std::string& email, const std::string& password, std::stop_token stop);
Json auth_sign_up(const std::string& email, const std::string& password, std::stop_token stop);
/// Asks the identity service to mail an address-verification link.
Json verify_email(const std::string& id_token, std::stop_token stop);
Json send_password_reset_email(const std::string& email, std::stop_token stop);

/// Exchanges a refresh token for fresh tokens at the token service. Returns the decoded
/// answer, holding "id_token", "refresh_token" and "user_id". Throws on an error status
/// (HttpStatusError), a network failure or an answer that is not JSON. A missing token is
/// sent as an empty one, for the service to refuse.
Json refresh_id_token(const std::optional<std::string>& refresh_token, std::stop_token stop);

/// The account record of an ID token (the first of the lookup's "users"; holds "email").
/// Throws "No user data found for the provided idToken." when there is none.
Json get_auth_user_data(const std::string& id_token, std::stop_token stop);

/// The "exp" claim of a JWT in seconds since the epoch, or 0 when the token has no
/// readable one. The signature is not checked and the clock is not read.
long long get_token_expiry(std::string_view token);

// ---- Document store calls (base address: FIRESTORE_BASE_URL). `data` is field data in the
// service's typed-value form, sent unchanged under "fields". A document path is segments
// joined by "/", relative to the documents root; each segment travels percent-encoded.

/// The documents root of the configured project.
std::string get_firestore_base_url();
/// Creates a document in `collection`; without an identifier (nullopt or empty) the service
/// assigns one.
Json create_document(const std::string& collection, const std::optional<std::string>& document_id, const Json& data,
                     const std::string& id_token, std::stop_token stop);
Json get_document(const std::string& document_path, const std::string& id_token, std::stop_token stop);
/// Writes only the fields named by `data`'s top-level keys.
Json update_document(const std::string& document_path, const Json& data, const std::string& id_token,
                     std::stop_token stop);
/// Replaces all the document's fields with `data`.
Json overwrite_document(const std::string& document_path, const Json& data, const std::string& id_token,
                        std::stop_token stop);
Json delete_document(const std::string& document_path, const std::string& id_token, std::stop_token stop);

// ---- User registration.

/// Creates the user's document "users/<user_id>" unless it exists. Throws
/// std::runtime_error("User already exists in Firestore.") when it does, the read's
/// HttpStatusError for any refusal but 404, and whatever the create raises.
void register_new_user_in_firestore(const std::string& user_id, const std::optional<std::string>& email,
                                    const std::string& id_token, std::stop_token stop);

/// A document time: UTC, "T" between date and time, milliseconds (cut, not rounded), "Z".
std::string document_time(std::chrono::system_clock::time_point when);

}  // namespace drovik
