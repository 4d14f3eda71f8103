/*
 * Handles the feedback command: a signed-in user types feedback, which is stripped and cut to
 * kFeedbackLimit code points, stamped into Firestore-style fields, then sent to the "feedback"
 * collection after a token refresh. Input stays disabled while sending, and the outcome is printed
 * and tracked.
 */
#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "backend/firebase.h"
#include "backend/token_guard.h"
#include "base/app.h"
#include "base/env.h"
#include "base/text.h"
#include "commands/slash_routines.h"
#include "telemetry/analytics.h"

namespace drovik {
namespace {

constexpr std::size_t kFeedbackLimit = 10000;  // characters (code points), not bytes

// The first `limit` code points of UTF-8 text, never cutting inside one.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  // A byte starts a code point unless it is a continuation byte (10xxxxxx). On the start of code
  // point number limit+1, cut just before it. With limit 2, "aéb" (bytes a, C3, A9, b) is cut at
  // byte 3, giving "aé".
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_character && count++ == limit) return text.substr(0, i);
  }
  return text;
}

Json feedback_payload(const SignIn& user, const std::string& feedback) {
  // A missing email or user id is sent as a null string value, not left out.
  auto text_or_null = [](const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); };
  Json fields = Json::object();
  fields["email"] = {{"stringValue", text_or_null(user.user_email)}};
  fields["user_id"] = {{"stringValue", text_or_null(user.user_id)}};
  fields["created_at"] = {{"timestampValue", document_time(std::chrono::system_clock::now())}};
  fields["feedback"] = {{"stringValue", feedback}};
  return fields;
}

}  // namespace

void handle_feedback_command() {
  App& app = get_app();
  if (!app.is_logged_in()) {
    app.print("\nYou need to be logged in to provide feedback.", "red");
    return;
  }
  std::string answer = app.wait_for_input(
      InputMode::WAITING_FOR_TEXT,
      StyledText{Span{"\nPlease enter your feedback (Ctrl-S or Ctrl-Enter to submit)", "default", ""}});
  std::string feedback_input(first_characters(strip(answer), kFeedbackLimit));
  // Stamped at submission, before the token refresh and the request.
  Json fields = feedback_payload(app.sign_in(), feedback_input);

  app.disable_input("Submitting feedback");
  // Restores the prompt on every exit, a rethrown cancellation included.
  struct EnableWhenDone {
    App& app;
    ~EnableWhenDone() { app.enable_input(); }
  } enable_when_done{app};
  try {
    ensure_valid_token();
    // An absent ID token is sent as the empty string.
    create_document("feedback", std::nullopt, fields, app.sign_in().firebase_id_token.value_or(""), app.stop_token());
    app.print("\nThank you! Your feedback has been recorded.", "green");
    track_feedback_success(app.sign_in().user_id);
  } catch (const std::exception& error) {
    app.print("\nThere was an error recording your feedback.", "red");
    track_feedback_failure(error.what());
  } catch (const Cancelled&) {
    throw;  // Ctrl+Q: no failure to report
  } catch (...) {
    app.print("\nThere was an error recording your feedback.", "red");
    track_feedback_failure("unknown error");
  }
}

}  // namespace drovik
