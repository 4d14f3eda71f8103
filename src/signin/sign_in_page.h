#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace drovik {

/// The sign-in page that the loopback server serves at "/". It runs the identity vendor's
/// drop-in sign-in interface, lets the user sign in with a provider in a popup, and posts
/// the sign-in record to "/callback" with the sign-in's nonce in the header
/// `kNonceHeader`. Each placeholder below appears once and is replaced on every request:
///   {cloud_profile_placeholder}  the backend settings, as a script-safe JSON object;
///   {signin_nonce_placeholder}   the nonce, as a script-safe JSON string;
///   {auth_emulator_placeholder}  the identity emulator's URL as a JSON string, or null;
///   {scripts_base_placeholder}   where the vendor's scripts come from, HTML-escaped.
extern const std::string_view HTML_TEMPLATE;

/// The request header that carries the nonce of the page back to the server.
inline constexpr std::string_view kNonceHeader = "X-Drovik-Sign-In-Nonce";

struct SignInPageValues {
  Json cloud_profile = Json::object();
  std::string nonce;
  std::string auth_emulator_url;  // empty: the hosted identity service
  std::string scripts_base_url;   // scheme and host, no trailing "/"
};

/// The page with every placeholder replaced. Throws only when a value is not JSON-writable.
std::string build_sign_in_page(const SignInPageValues& values);

/// JSON in the layout of the usual default writer: ", " between members, ": " between name
/// and value, every character outside ASCII as a \u escape. Used for the loopback server's
/// replies.
std::string default_json_text(const Json& value);

/// `default_json_text`, safe inside an inline <script>: "<", ">" and "&" are written as \u
/// escapes too, so no text of the value can close the script element or open a comment.
std::string script_json_text(const Json& value);

/// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string html_escape(std::string_view text);

}  // namespace drovik
