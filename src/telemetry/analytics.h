#pragma once

#include <optional>
#include <string>

namespace drovik {

// Usage events. Each call queues one event and returns at once; the event is sent in the
// background and nothing that happens to the sending reaches the caller or the user.

void track_startup();
/// `command` is the lower-case command word with its "/".
void track_command(const std::string& command, const std::optional<std::string>& user_id);
void track_login_success(const std::optional<std::string>& user_id);
void track_login_failure(const std::string& reason);

}  // namespace drovik
