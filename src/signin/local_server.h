#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/json.h"
#include "signin/sign_in_outcome.h"

namespace drovik {

/// Asks the identity service for the account of an ID token: an object with "localId" and,
/// when the account has one, "email". Throws when the token is not accepted.
using AccountLookup = std::function<Json(const std::string& id_token)>;

/// What one sign-in's loopback server serves and checks.
struct LocalServerOptions {
  int port = 0;
  /// The sign-in's secret: embedded in the page, required back with the record.
  std::string nonce;
  /// The backend settings written into the page on each GET "/"; may throw (the page then
  /// fails with 500 and the sign-in ends).
  std::function<Json()> page_settings;
  std::string auth_emulator_url;  // empty: the hosted identity service
  std::string scripts_base_url;
  AccountLookup lookup_account;
  /// How long the start waits for the server thread to report.
  std::chrono::milliseconds startup_wait{5000};
  /// A client that stops sending is dropped after this long.
  std::chrono::milliseconds read_timeout{2000};
  /// A request's headers and body must have arrived within this long of the server starting
  /// to read it, however steadily they trickle in.
  std::chrono::milliseconds request_deadline{4000};
  /// Larger request bodies are refused with 413 before they are read.
  std::size_t max_body_bytes = 64 * 1024;
  /// Tests only: runs on the server thread before it binds.
  std::function<void()> before_bind;
};

/// One sign-in's server: listening on 127.0.0.1 and, where the machine has IPv6, on [::1]
/// (both, or it does not start), one request per connection, serving on a detached thread of
/// its own until it is shut down. Any local program or web page can connect, so every
/// connection is read under `request_deadline`, request heads past 16 KiB or a hundred
/// lines are refused with 431, and heads are read in one loop for all connections: slow
/// senders, hundreds of them, hold no worker that the browser's requests need.
class LocalServer;

/// Starts the server thread and waits, at most `options.startup_wait`, until it listens on every
/// loopback address or has failed. Returns the server, or nullptr when it did not start; the reason
/// is then logged and is also `outcome`'s error. A server that comes up after the wait ended closes
/// itself again. Blocks the calling thread only: never call it on the UI thread. Throws only when
/// no thread can be started.
///
/// While it runs the server completes `outcome` (first completion wins): with the posted
/// sign-in record once it has passed every check and the identity service has confirmed its
/// ID token (the record's "user_id" and "email" then come from that service's answer), or
/// with an error when a request that passed the sender checks could not be used.
std::shared_ptr<LocalServer> start_local_server_thread(const LocalServerOptions& options,
                                                       std::shared_ptr<SignInOutcome> outcome);

/// Shuts the server down on a detached thread of its own; returns at once. Accepts nullptr.
void stop_local_server_background(std::shared_ptr<LocalServer> server);

/// Stops the serving loop, lets a reply in progress finish, and releases the port. Never
/// throws. Accepts nullptr.
void shutdown_server_sync(const std::shared_ptr<LocalServer>& server);

/// A fresh random nonce: 256 bits as 64 lower-case hex digits.
std::string make_sign_in_nonce();

}  // namespace drovik
