/*
 * Splits a line that begins with a slash into the command word and the stripped text after it.
 */
#include "base/command_parser.h"

#include "base/text.h"

namespace drovik {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<ParsedCommand> parse_command(std::string_view text) {
  text = strip(text);
  // A bare "/" or a slash followed by a space is not taken as a command.
  if (text.size() < 2 || text.front() != '/' || is_space(text[1])) return std::nullopt;
  std::size_t end = 1;
  while (end < text.size() && !is_space(text[end])) ++end;
  return ParsedCommand{std::string(text.substr(0, end)), std::string(strip(text.substr(end)))};
}

}  // namespace drovik
