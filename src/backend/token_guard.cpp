/*
 * Keeps the application's ID token usable, renewing it through the token service when it is
 * absent, unreadable or near expiry. The sign-in state is read as a snapshot before the network
 * call and written back through update_sign_in only if it has not changed meanwhile.
 */
#include "backend/token_guard.h"

#include <stdexcept>

#include "backend/firebase.h"
#include "base/app.h"
#include "base/env.h"

namespace drovik {
namespace {

// With now at 1000 s and a 60 s margin, an exp of 1061 passes and 1060 triggers renewal; an
// unreadable token gives 0 and always renews.
bool fresh_enough(const std::optional<std::string>& id_token) {
  if (!id_token) return false;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return get_token_expiry(*id_token) > (now + kTokenRenewalMargin).count();
}

std::optional<std::string> text_entry(const Json& answer, const char* key) {
  auto found = answer.find(key);
  if (found == answer.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

void ensure_valid_token() {
  App& app = get_app();
  SignIn before = app.sign_in();
  if (fresh_enough(before.firebase_id_token)) return;
  if (!before.firebase_refresh_token || before.firebase_refresh_token->empty())
    throw std::runtime_error("Your session has expired and cannot be renewed. Please sign in again with /login.");

  Json answer = refresh_id_token(before.firebase_refresh_token, app.stop_token());
  std::optional<std::string> id_token = answer.is_object() ? text_entry(answer, "id_token") : std::nullopt;
  if (!id_token) throw std::runtime_error("The token service did not return a new ID token.");
  // A missing or empty new refresh token keeps the old one.
  std::optional<std::string> refresh_token = text_entry(answer, "refresh_token");

  // Only renew the sign-in the refresh started from: a "/logout" or "/login" that happened
  // meanwhile must not be undone by a late answer.
  bool applied = false;
  app.update_sign_in([&](SignIn& now) {
    if (now.firebase_refresh_token != before.firebase_refresh_token || now.user_id != before.user_id) return;
    now.firebase_id_token = *id_token;
    if (refresh_token) now.firebase_refresh_token = *refresh_token;
    applied = true;
  });
  // A skipped update may mean another task already renewed the token, so only a current token that
  // is still not fresh is an error.
  if (!applied && !fresh_enough(app.sign_in().firebase_id_token))
    throw std::runtime_error("The sign-in changed while the session was being renewed. Please try again.");
}

}  // namespace drovik
