#include "codebase/mime_type.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/cancelled.h"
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

/// A link is typed by what it leads to, as the scan keeps it as that file and the summaries
/// read it through the link; `file -L` reports a link that leads nowhere as unopenable, where
/// without "-L" it is an "inode/symlink", so only a path that resolves is followed.
bool follow_links(const std::string& path) {
  struct stat target {};
  return ::stat(path.c_str(), &target) == 0;
}

std::vector<std::string> detector_command(const std::vector<std::string>& paths, bool follow) {
  // "--" keeps a path that begins with "-" a path; for every other path the answer is the same.
  std::vector<std::string> argv{"file", "--mime-type", "-b"};
  if (follow) argv.push_back("-L");
  argv.push_back("--");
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

/// Asks one run of `file` about the files at `indexes` and fills in their answers; false
/// when the run cannot be trusted (it fails, or its output does not hold one line per file).
bool ask_together(const std::vector<std::string>& file_paths, const std::vector<std::size_t>& indexes, bool follow,
                  std::vector<std::string>& answers, const std::stop_token& stop) {
  std::vector<std::string> paths;
  paths.reserve(indexes.size());
  for (std::size_t i : indexes) paths.push_back(file_paths[i]);
  try {
    ChildResult result = run_child(detector_command(paths, follow), stop);
    if (result.exit_status != 0 || !is_valid_utf8(result.out) || !is_valid_utf8(result.err)) return false;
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
    if (lines.size() != indexes.size()) return false;
    for (std::size_t k = 0; k < indexes.size(); ++k) answers[indexes[k]] = answer_from(lines[k]);
    return true;
  } catch (const std::exception&) {
    return false;  // redone file by file, where the failure is logged
  }
}

}  // namespace

std::string get_os_mime_type(const std::string& file_path, std::stop_token stop) {
  try {
    ChildResult result;
    try {
      result = run_child(detector_command({file_path}, follow_links(file_path)), stop);
    } catch (const std::system_error& e) {
      if (e.code().value() == ENOENT) {
        logger()->warn("'file' command not found. Cannot determine MIME type for {}. Falling back to default.",
                       escape_controls(file_path));
        return std::string(kFallbackMimeType);
      }
      throw;
    }
    if (!is_valid_utf8(result.out) || !is_valid_utf8(result.err)) {
      throw std::runtime_error("the output of 'file' is not valid UTF-8");
    }
    if (result.exit_status != 0) {
      logger()->warn("Error getting MIME type for {}: {}. Stderr: {}", escape_controls(file_path),
                     exit_description(result), escape_controls(result.err));
      return std::string(kFallbackMimeType);
    }
    return answer_from(result.out);
  } catch (const std::exception& e) {
    logger()->error("Unexpected error getting MIME type for {}: {}", escape_controls(file_path),
                    escape_controls(e.what()));
  } catch (const Cancelled&) {
    throw;
  } catch (...) {
    logger()->error("Unexpected error getting MIME type for {}: unknown error", escape_controls(file_path));
  }
  return std::string(kFallbackMimeType);
}

std::vector<std::string> get_os_mime_types(const std::vector<std::string>& file_paths, std::stop_token stop) {
  std::vector<std::string> answers(file_paths.size());
  std::vector<std::size_t> alone;
  // Indexes of the files asked about in one shared run each: those whose links are not
  // followed, and those whose are.
  std::vector<std::size_t> shared[2];
  for (std::size_t i = 0; i < file_paths.size(); ++i) {
    // `file` escapes line breaks in the names it prints, but a name holding one is rare
    // enough to ask about on its own rather than trust that for the line count.
    if (file_paths[i].find('\n') != std::string::npos)
      alone.push_back(i);
    else
      shared[follow_links(file_paths[i]) ? 1 : 0].push_back(i);
  }
  for (bool follow : {false, true}) {
    const std::vector<std::size_t>& run = shared[follow ? 1 : 0];
    if (run.empty()) continue;
    if (run.size() == 1 || !ask_together(file_paths, run, follow, answers, stop))
      alone.insert(alone.end(), run.begin(), run.end());
  }
  for (std::size_t i : alone) answers[i] = get_os_mime_type(file_paths[i], stop);
  return answers;
}

}  // namespace drovik
