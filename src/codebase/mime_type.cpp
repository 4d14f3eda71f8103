#include "codebase/mime_type.h"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/logger.h"
#include "base/text.h"
#include "base/utf8.h"
#include "codebase/child_process.h"

namespace drovik {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = get_logger("tree_scan");
  return log;
}

std::vector<std::string> detector_command(const std::vector<std::string>& paths) {
  // "--" keeps a path that begins with "-" a path; for every other path the answer is the same.
  std::vector<std::string> argv{"file", "--mime-type", "-b", "--"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  return argv;
}

std::string exit_description(const ChildResult& result) {
  if (result.killed_by_signal) {
    return "'file' was ended by signal " + std::to_string(result.exit_status - 128);
  }
  return "'file' returned non-zero exit status " + std::to_string(result.exit_status);
}

/// One file's answer from a run that ended normally with decodable output.
std::string answer_from(std::string_view output) {
  std::string_view answer = strip(output, kAsciiPythonWhiteSpace);
  return answer.empty() ? std::string(kFallbackMimeType) : std::string(answer);
}

}  // namespace

std::string get_os_mime_type(const std::string& file_path) {
  try {
    ChildResult result;
    try {
      result = run_child(detector_command({file_path}));
    } catch (const std::system_error& e) {
      if (e.code().value() == ENOENT) {
        logger()->warn("'file' command not found. Cannot determine MIME type for " + file_path +
                       ". Falling back to default.");
        return std::string(kFallbackMimeType);
      }
      throw;
    }
    if (!is_valid_utf8(result.out) || !is_valid_utf8(result.err)) {
      throw std::runtime_error("the output of 'file' is not valid UTF-8");
    }
    if (result.exit_status != 0) {
      logger()->warn("Error getting MIME type for " + file_path + ": " + exit_description(result) +
                     ". Stderr: " + result.err);
      return std::string(kFallbackMimeType);
    }
    return answer_from(result.out);
  } catch (const std::exception& e) {
    logger()->error("Unexpected error getting MIME type for " + file_path + ": " + e.what());
  } catch (...) {
    logger()->error("Unexpected error getting MIME type for " + file_path + ": unknown error");
  }
  return std::string(kFallbackMimeType);
}

std::vector<std::string> get_os_mime_types(const std::vector<std::string>& file_paths) {
  std::vector<std::string> answers(file_paths.size());
  std::vector<std::size_t> shared;  // indexes of the files asked about in the one shared run
  std::vector<std::size_t> alone;
  for (std::size_t i = 0; i < file_paths.size(); ++i) {
    // `file` escapes line breaks in the names it prints, but a name holding one is rare
    // enough to ask about on its own rather than trust that for the line count.
    (file_paths[i].find('\n') == std::string::npos ? shared : alone).push_back(i);
  }
  if (shared.size() == 1) alone.push_back(shared.front()), shared.clear();

  if (!shared.empty()) {
    std::vector<std::string> paths;
    paths.reserve(shared.size());
    for (std::size_t i : shared) paths.push_back(file_paths[i]);
    bool trusted = false;
    try {
      ChildResult result = run_child(detector_command(paths));
      if (result.exit_status == 0 && is_valid_utf8(result.out) && is_valid_utf8(result.err)) {
        std::vector<std::string_view> lines;
        std::string_view rest = result.out;
        while (!rest.empty()) {
          auto end = rest.find('\n');
          if (end == std::string_view::npos) {
            lines.push_back(rest);
            break;
          }
          lines.push_back(rest.substr(0, end));
          rest.remove_prefix(end + 1);
        }
        if (lines.size() == shared.size()) {
          for (std::size_t k = 0; k < shared.size(); ++k) answers[shared[k]] = answer_from(lines[k]);
          trusted = true;
        }
      }
    } catch (const std::exception&) {
      // Any failure of the shared run is redone file by file below, where it is logged.
    }
    if (!trusted) alone.insert(alone.end(), shared.begin(), shared.end());
  }
  for (std::size_t i : alone) answers[i] = get_os_mime_type(file_paths[i]);
  return answers;
}

}  // namespace drovik
