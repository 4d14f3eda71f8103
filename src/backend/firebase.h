#pragma once

#include <optional>
#include <string>

#include "app/json.h"

namespace drovik {

/// Exchanges a refresh token for fresh tokens at the token service. Returns the decoded
/// answer, holding "id_token", "refresh_token" and "user_id". Throws on an error status
/// (HttpStatusError), a network failure or an answer that is not JSON.
Json refresh_id_token(const std::optional<std::string>& refresh_token);

/// The account record of an ID token (the first of the lookup's "users"; holds "email").
/// Throws "No user data found for the provided idToken." when there is none.
Json get_auth_user_data(const std::string& id_token);

}  // namespace drovik
