#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/json.h"
#include "signin/local_server.h"

namespace drovik {

/// One browser sign-in's parameters. The defaults come from the settings and the backend.
struct BrowserSignInOptions {
  int port = 0;                              // LOCAL_PORT
  std::chrono::duration<double> timeout{0};  // LOGIN_TIMEOUT_SECONDS
  /// Opens the sign-in address in the user's browser; true when one was started. May throw.
  std::function<bool(const std::string& url)> open_browser;
  AccountLookup lookup_account;         // the identity service's account lookup
  std::function<Json()> page_settings;  // CLOUD_PROFILE
  std::string api_key;                  // the backend's apiKey, checked first
  std::string auth_emulator_url;
  std::string scripts_base_url;
  std::chrono::milliseconds startup_wait{5000};
  /// Requesting a stop ends the wait as a cancelled sign-in.
  std::stop_token stop;
  std::function<void()> before_bind;  // tests only, see LocalServerOptions
};

/// The options of an ordinary sign-in: the settings, the backend settings (an unreadable
/// backend leaves the API key empty, which the flow refuses) and the real services. `stop`
/// ends the wait and the account lookup alike.
BrowserSignInOptions default_browser_sign_in_options(std::stop_token stop);

/// Signs the user in through the browser: serves the sign-in page on 127.0.0.1:port and [::1]:port
/// (where the machine has IPv6), opens the browser at "http://localhost:port" and waits for the
/// page's record. Returns the record (an object holding "user_id", "email" and "id_token", as
/// confirmed by the identity service), or nothing when none arrived: settings refused, the server
/// did not start, time out, cancellation, or an error handed over by the server. Every problem goes
/// to the log; nothing is written to the terminal. Blocks the calling thread for the whole sign-in,
/// so run it as a background task. The server's shutdown is started before it returns and is not
/// awaited.
std::optional<Json> authenticate_via_browser(const BrowserSignInOptions& options);
/// The same with the default options and no stop.
std::optional<Json> authenticate_via_browser();

/// Opens `url` with the command in $BROWSER (the first of its ":"-separated entries; "%s"
/// stands for the address, else the address is added as the last argument), or with
/// xdg-open. No shell is involved. True when the command started and had not failed within
/// a few seconds.
bool open_in_default_browser(const std::string& url);

}  // namespace drovik
