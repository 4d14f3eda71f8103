#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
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
/// functions hand their events to the process's UsageEventSender instead.
void send_to_google_analytics(const std::string& event_name, const std::optional<std::string>& user_id = std::nullopt,
                              const EventParams& params = {});

/// Waits until every queued event has been sent or given up, at most `limit`; true when
/// nothing is left. For tests.
bool flush_usage_events(std::chrono::milliseconds limit);

/// Ends the background sending when the application quits: what is still queued or in
/// flight gets at most `grace`, then every transfer is abandoned. Returns within `grace`
/// and a few milliseconds; events tracked afterwards are dropped.
void close_usage_events(std::chrono::milliseconds grace);

/// Sends events from one background thread, several at once, so a stalled collector holds
/// up only the events it stalls. Events wait in a bounded queue; one is dropped only when
/// `max_in_flight` are in flight and the queue is full. Every member may be called from any
/// thread. Absorbs every failure: nothing of the sending reaches the caller.
class UsageEventSender {
 public:
  struct Limits {
    std::size_t max_in_flight = 4;
    std::size_t queue_capacity = 100;
    std::chrono::milliseconds connect_timeout{5'000};
    std::chrono::milliseconds timeout{10'000};  // the whole exchange of one event
  };

  UsageEventSender();
  explicit UsageEventSender(Limits limits);
  /// Closes with no grace and waits for the thread.
  ~UsageEventSender();
  UsageEventSender(const UsageEventSender&) = delete;
  UsageEventSender& operator=(const UsageEventSender&) = delete;

  /// Queues one event and returns at once; false when it was dropped (the sender is full or
  /// closed, or could not start).
  bool push(std::string event_name, std::optional<std::string> user_id, EventParams params);
  /// As flush_usage_events.
  bool flush(std::chrono::milliseconds limit);
  /// As close_usage_events.
  void close(std::chrono::milliseconds grace);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace drovik
