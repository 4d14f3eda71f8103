/*
 * Carries out the project initialisation. initialise runs the steps in order: the sign-in check,
 * the starter configuration, loading it, the .gitignore line, the confirmed file scan and the
 * summaries. Any failure other than a Cancelled becomes a red line, a failure event and kFailed.
 * repo_bootstrap wraps initialise so the operation is released and the prompt re-enabled on every
 * exit, while repo_bootstrap_within leaves both to its caller. prompt_file_analysis alternates
 * scan and question until a "y", print_file_counts groups paths by extension_key, and
 * add_gitignore_entry appends the entry unless holds_entry finds it among the lines as
 * gitignore_pattern reads them.
 */
#include "init/repo_bootstrap.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/logger.h"
#include "base/project_config.h"
#include "base/read_file.h"
#include "base/text.h"
#include "base/tree.h"
#include "init/starter_writer.h"

namespace drovik {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInitialisingText = "Initializing codebase";
constexpr std::string_view kAnalysingText = "Analysing codebase";
constexpr std::string_view kGitignoreEntry = ".drovik/";
constexpr std::string_view kNoExtension = "no extension";
constexpr std::string_view kCountNotice =
    "\nBased on the currently defined .drovik/config.yaml file, the number of files that require analysis is as "
    "follows. Please review .drovik/config.yaml to ensure that files or extensions not required are filtered out to "
    "reduce the number of files to be analysed. This will speed up the process and reduce your costs, now and in the "
    "future.";

// One logger for the whole process, made on the first call; a function-local static is initialised
// once even when first callers race.
const auto& log() {
  static const auto logger = get_logger("init");
  return logger;
}

// The same six characters std::isspace accepts in the C locale, tested directly so the current
// locale never changes the answer.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// ASCII letters only; every other byte, UTF-8 included, is copied unchanged, so "Y" becomes "y"
// whatever the locale.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A line of the ignore file as the pattern git reads from it: git drops trailing spaces
// unless a backslash escapes them, and keeps every other blank, leading ones included.
std::string_view gitignore_pattern(std::string_view line) {
  std::optional<std::size_t> trailing_spaces;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (!trailing_spaces) trailing_spaces = i;
      continue;
    }
    // A backslash takes the next character with it; a backslash as the very last character returns
    // the line as it is.
    if (line[i] == '\\' && ++i == line.size()) return line;
    trailing_spaces.reset();
  }
  return trailing_spaces ? line.substr(0, *trailing_spaces) : line;
}

// Whether a line of the ignore file, as git reads it, is the entry; a comment that mentions
// it is not.
bool holds_entry(std::string_view text) {
  // Splits on "\r" and "\n" alike, so a CRLF file yields an empty line inside each pair, which
  // never matches. Looping while start <= size checks the text after the last break, or an empty
  // text, once; start = size + 1 ends it. Example: "a\r\n.drovik/" gives "a", "", ".drovik/", and
  // the third matches; " .drovik/" does not.
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (gitignore_pattern(text.substr(start, end - start)) == kGitignoreEntry) return true;
    start = end + 1;
  }
  return false;
}

void require_held(const OperationToken& operation) {
  if (!operation.held()) throw std::logic_error("the initialisation runs only as the application's operation");
}

// Both fields must be present and non-empty; an empty string counts as signed out.
bool signed_in(const SignIn& who) {
  return who.user_id && !who.user_id->empty() && who.firebase_id_token && !who.firebase_id_token->empty();
}

InitOutcome initialise(App& app, const BootstrapServices& services) {
  // Disabled before the sign-in check, so kNotSignedIn also leaves the prompt disabled, for the
  // wrapper or the caller to restore.
  app.disable_input(std::string(kInitialisingText));
  if (!signed_in(app.sign_in())) {
    app.print("\nYou must be logged in to execute /init command.", "red");
    return InitOutcome::kNotSignedIn;
  }
  try {
    starter_writer(app);
    // Loaded after the writer ran, so a configuration created just now is the one read.
    app.project_config = load_project_config();
    if (add_gitignore_entry(app.project_root)) app.print("\nAdded .drovik/ to .gitignore");
    app.codebase_structure = prompt_file_analysis(app, services.scan);
    // The question inside prompt_file_analysis left the prompt enabled; it is disabled again,
    // under the new label, for the summary refresh.
    app.disable_input(std::string(kAnalysingText));
    app.codebase_summaries = services.summarise(app);
    app.print("\nCodebase initialized successfully!", "green");
    services.track_success(app.sign_in().user_id);
    return InitOutcome::kInitialised;
  } catch (const Cancelled&) {
    throw;  // the application is closing: nothing to report
  } catch (const std::exception& error) {
    const std::string reason = error.what();
    app.print("\nError initializing codebase: " + reason, "red");
    services.track_failure(app.sign_in().user_id, reason);
    return InitOutcome::kFailed;
  }
}

}  // namespace

InitOutcome repo_bootstrap(App& app, OperationToken operation, const BootstrapServices& services) {
  require_held(operation);
  // Released before the prompt returns: a command typed the moment it does must find the
  // application free.
  struct HandBack {
    App& app;
    OperationToken& operation;
    // Destructors are implicitly noexcept, so a throw from enable_input here would end the
    // program; it is logged instead. This runs after the result of initialise is built, and the
    // release comes before the prompt returns.
    ~HandBack() {
      operation.release();
      try {
        app.enable_input();
      } catch (const std::exception& error) {
        log()->error("the prompt could not be re-enabled after the initialisation: {}", escape_controls(error.what()));
      }
    }
  } hand_back{app, operation};
  // The operation parameter belongs to this call, so releasing it in hand_back ends the operation
  // for everyone whether this returns or throws.
  return initialise(app, services);
}

InitOutcome repo_bootstrap_within(App& app, const OperationToken& operation, const BootstrapServices& services) {
  require_held(operation);
  return initialise(app, services);
}

Json prompt_file_analysis(App& app, const std::function<Json(App&)>& scan) {
  app.print(std::string(kCountNotice), "yellow");
  for (;;) {
    Json file_structure = scan(app);
    print_file_counts(app, get_all_files(file_structure));
    app.print("\nDo you want to proceed?");
    app.print("  (Y) Proceed", "green");
    app.print("  (N) I've modified.drovik/config.yaml, give me a new count", "red");
    // The wait enables the prompt and sets PICKER in one step on the UI thread, so the box
    // is never open in COMMAND mode before the question.
    const std::string choice = lowered(trimmed(app.wait_for_input(InputMode::PICKER)));
    // Only "y" after trimming and lower-casing ("Y", " y ") proceeds; "n", an empty answer or
    // anything else scans again.
    if (choice == "y") return file_structure;
    // Any other answer counts again. The prompt stays busy meanwhile, so no command can
    // start beside this one.
    app.disable_input(std::string(kInitialisingText));
  }
}

// Example: "src/app.component.spec.ts" gives ".component.spec.ts"; ".gitignore" loses its leading
// dot, has no other and gives "no extension", as do "Makefile", "a." and a path ending in "/".
std::string extension_key(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name.back() == '.') return std::string(kNoExtension);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::string(kNoExtension);
  return std::string(name.substr(dot));
}

void print_file_counts(App& app, const std::vector<std::string>& all_files) {
  // The linear lookup keeps first-appearance order, which the stable sort keeps among equal
  // counts. Example: a.ts, b.py, c.ts print "Total files to analyse: 3", then ".ts: 2", then ".py:
  // 1".
  std::vector<std::pair<std::string, std::size_t>> ext_counts;  // in order of first appearance
  for (const std::string& path : all_files) {
    std::string key = extension_key(path);
    auto found =
        std::find_if(ext_counts.begin(), ext_counts.end(), [&key](const auto& pair) { return pair.first == key; });
    if (found == ext_counts.end()) {
      ext_counts.emplace_back(std::move(key), 1);
    } else {
      ++found->second;
    }
  }
  std::stable_sort(ext_counts.begin(), ext_counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string output = "\nTotal files to analyse: " + std::to_string(all_files.size()) + "\n";
  for (const auto& [key, count] : ext_counts) output += "  " + key + ": " + std::to_string(count) + "\n";
  app.print(std::move(output), "default");
}

bool add_gitignore_entry(const fs::path& project_root) {
  const fs::path file = project_root / ".gitignore";
  std::error_code error;
  // A missing file is not an error; any other status failure, such as no permission on the
  // directory, is thrown with the path.
  const fs::file_status status = fs::status(file, error);
  if (error && error != std::errc::no_such_file_or_directory)
    throw fs::filesystem_error("cannot read .gitignore", file, error);
  // No .gitignore: nothing is created and false is returned.
  if (!fs::exists(status)) return false;
  std::string text;
  try {
    text = read_file(file);
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "cannot read " + file.string());
  }
  if (holds_entry(text)) return false;
  // Opened for binary append, so existing lines are never rewritten and no newline conversion
  // takes place.
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
  // Keeps the entry off a last line that has no break; text ending in "\r" counts as ended.
  if (!text.empty() && text.back() != '\n' && text.back() != '\r') out << '\n';
  out << kGitignoreEntry << '\n';
  // Closed explicitly so a failed flush shows in the stream state and is thrown instead of being
  // lost in the destructor.
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
  return true;
}

}  // namespace drovik
