#include <cmath>
#include <cstdio>
#include <string>

#include "backend/token_guard.h"
#include "base/app.h"
#include "base/env.h"
#include "commands/slash_routines.h"

namespace drovik {
namespace {

// "1,234.57": two decimals rounded to the nearest hundredth, "," between groups of three
// digits of the integer part only.
std::string with_thousands(double value) {
  // Sized by the formatting itself: a large double has hundreds of integer digits, and a
  // cut-off text would have no point to group up to.
  std::string text(static_cast<std::size_t>(std::snprintf(nullptr, 0, "%.2f", value)), '\0');
  std::snprintf(text.data(), text.size() + 1, "%.2f", value);
  if (!std::isfinite(value)) return text;
  std::size_t sign = text.front() == '-' ? 1 : 0;
  std::size_t point = text.find('.');
  std::string grouped;
  for (std::size_t i = sign; i < point; ++i) {
    if (i > sign && (point - i) % 3 == 0) grouped += ',';
    grouped += text[i];
  }
  return text.substr(0, sign) + grouped + text.substr(point);
}

std::string in_thousands(std::int64_t tokens) { return with_thousands(static_cast<double>(tokens) / 1000.0); }

}  // namespace

void handle_usage_command() {
  App& app = get_app();
  app.disable_input("Getting usage data");
  try {
    ensure_valid_token();
    // One snapshot: a request finishing meanwhile shows in all three lines or in none.
    const SessionUsage usage = app.session_usage();
    app.print("\nToken Usage (thousands):", "bold");
    app.print(
        StyledText{Span{"  Input Tokens: ", "default", ""}, Span{in_thousands(usage.input_tokens), "default", ""}});
    app.print(
        StyledText{Span{"  Output Tokens: ", "default", ""}, Span{in_thousands(usage.output_tokens), "default", ""}});
    app.print(
        StyledText{Span{"\nSession Cost: ", "bold", ""}, Span{"$" + with_thousands(usage.session_cost), "bold", ""}});
  } catch (...) {
    // The failure ends the task (and is logged there); the prompt must not stay disabled.
    app.enable_input();
    throw;
  }
  app.enable_input();
}

}  // namespace drovik
