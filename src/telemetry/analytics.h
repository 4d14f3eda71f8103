#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovik {

// Usage events. Each call queues one event and returns at once; the event is sent in the
// background and nothing that happens to the sending reaches the caller or the user.
// Without a measurement id and API secret in the settings nothing is sent.

void track_startup();
/// `command` is the lower-case command word with its "/".
void track_command(const std::string& command, const std::optional<std::string>& user_id);
void track_login_success(const std::optional<std::string>& user_id);
void track_login_failure(const std::string& reason);
void track_feedback_success(const std::optional<std::string>& user_id);
void track_feedback_failure(const std::string& reason);
void track_init_success(const std::optional<std::string>& user_id);
void track_init_failure(const std::optional<std::string>& user_id, const std::string& reason);
void track_goal_success(const std::optional<std::string>& user_id);
void track_goal_failure(const std::optional<std::string>& user_id, const std::string& reason);

/// The tail of a command event's name: "-" becomes "_", then everything but a-z, 0-9 and
/// "_" goes (the "/" with it; capitals are dropped, not lowered).
std::string sanitise_command(std::string_view command);

/// Event parameters, in order; every parameter the events carry is text.
using EventParams = std::vector<std::pair<std::string, std::string>>;

/// Sends one event now, on the calling thread, and absorbs every failure. The tracking
/// functions hand their events to a background sender that calls this.
void send_to_google_analytics(const std::string& event_name, const std::optional<std::string>& user_id = std::nullopt,
                              const EventParams& params = {});

/// Waits until every queued event has been sent or dropped, at most `limit`; true when
/// the queue is empty. For tests, and for a short grace before the process exits.
bool flush_usage_events(std::chrono::milliseconds limit);

}  // namespace drovik
