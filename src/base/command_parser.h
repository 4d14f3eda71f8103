#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drovik {

struct ParsedCommand {
  std::string command;  // the word with its "/", as typed (callers lower-case it)
  std::string params;   // the rest of the line, passed on
};
/// A slash command at the start of `text`, or nothing.
std::optional<ParsedCommand> parse_command(std::string_view text);

}  // namespace drovik
