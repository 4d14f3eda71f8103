#pragma once

#include <chrono>

namespace drovik {

/// How close to its expiry an ID token is renewed rather than sent.
inline constexpr std::chrono::seconds kTokenRenewalMargin{60};

/// Makes the running application's ID token current: when it is missing, unreadable or
/// expires within `kTokenRenewalMargin`, exchanges the refresh token for fresh tokens and
/// stores them in the sign-in state. Blocks on the network (background tasks only).
/// Throws std::runtime_error when no valid token can be had (no refresh token, or the
/// token service refuses or cannot be reached; the service's own error propagates).
void ensure_valid_token();

}  // namespace drovik
