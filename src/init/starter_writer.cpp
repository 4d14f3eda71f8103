/*
 * Writes the starter project configuration once. starter_writer checks that nothing sits at
 * .drovik/config.yaml and then writes project_config_yaml of the starter profile atomically.
 * project_config_yaml lays out the two lists and calls yaml_scalar for each value. yaml_scalar
 * picks the plain, single-quoted or double-quoted form, and may_be_plain decides on the plain form
 * by rule checks followed by a round trip through parse_yaml.
 */
#include "init/starter_writer.h"

#include <filesystem>
#include <system_error>

#include "base/app.h"
#include "base/atomic_file.h"
#include "base/json.h"
#include "base/yaml.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;

// Bytes 0x20 through 0x7e only; any byte of a UTF-8 sequence fails, so non-ASCII values are always
// quoted.
bool is_printable_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

bool may_be_plain(std::string_view value) {
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (value.empty() || !is_printable_ascii(value)) return false;
  if (kIndicators.find(value.front()) != std::string_view::npos) return false;
  // Leading or trailing spaces would be dropped on reading, and a trailing ":" or an inner ": " or
  // " #" would read as a key or a comment.
  if (value.front() == ' ' || value.back() == ' ' || value.back() == ':') return false;
  if (value.find(": ") != std::string_view::npos || value.find(" #") != std::string_view::npos) return false;
  // Texts a reader would take as a number, a boolean or null ("1.0", "yes", "~") stay text
  // only in quotes.
  try {
    // Round trip: "yes" or "1.0" parses to a boolean or a number rather than this string, so the
    // value is quoted.
    return parse_yaml("- " + std::string(value) + "\n") == Json::array({std::string(value)});
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string yaml_scalar(std::string_view value) {
  if (may_be_plain(value)) return std::string(value);
  bool has_control = false;
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) has_control = true;
  std::string out;
  if (!has_control) {
    out += '\'';
    for (char c : value) {
      // Inside single quotes the only escape is a doubled quote: it's becomes 'it''s'.
      if (c == '\'') out += '\'';
      out += c;
    }
    out += '\'';
    return out;
  }
  out += '"';
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // Room for the four characters "\x" plus two hex digits and the terminating NUL.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string project_config_yaml(const ProjectConfigLists& lists) {
  std::string text;
  auto list = [&text](std::string_view key, const std::vector<std::string>& values) {
    text.append(key).append(":\n");
    for (const std::string& value : values) text.append("- ").append(yaml_scalar(value)).append("\n");
  };
  list("extensions", lists.extensions);
  list("ignore", lists.ignore);
  return text;
}

void starter_writer(App& app) {
  const fs::path directory = ".drovik";
  const fs::path file = directory / "config.yaml";
  // The throwing overload: a failure here, such as ".drovik" being a plain file, leaves as a
  // filesystem_error.
  fs::create_directories(directory);
  // Anything at all, a dangling link included, is the user's: it is never replaced.
  std::error_code error;
  // symlink_status does not follow links, so a dangling link counts as existing and is left alone.
  const fs::file_status status = fs::symlink_status(file, error);
  if (error && error != std::errc::no_such_file_or_directory)
    throw fs::filesystem_error("cannot look for the project configuration", file, error);
  if (fs::exists(status)) return;
  try {
    write_file_atomically(file, project_config_yaml(starter_profile()), FileAccess::kKeepExisting);
  } catch (const std::system_error& error) {
    // Rethrown with the path in the message, keeping the original error code.
    throw std::system_error(error.code(), "cannot write " + file.string());
  }
  // Printed only after the write has succeeded.
  app.print("\nCreated .drovik/config.yaml", "green");
  app.print("You may edit this file to customise the files drovik will consider or ignore.", "green");
  app.print("Run /init again if you modify this file.", "green");
}

}  // namespace drovik
