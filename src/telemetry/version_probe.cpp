/*
 * Checks whether a newer release is published. check_for_update parses the installed version,
 * fetches the package index's JSON document (every phase bounded to five seconds, cancellable by
 * the application's stop token), reads info.version from it and prints the upgrade notice through
 * the app only when that version parses as strictly greater. Every failure is caught by kind and
 * logged rather than passed back, including an empty installed version, which is signalled by the
 * private NotInstalled type.
 */
#include "telemetry/version_probe.h"

#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/app.h"
#include "base/env.h"
#include "base/http.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/text.h"
#include "telemetry/package_version.h"
#include "version.h"

namespace drovik {
namespace {

// Bounds every phase of the one request; the check must never keep a task for long.
constexpr std::chrono::seconds kRequestLimit{5};

// Derives from nothing, so only its own handler can catch it and the std::exception handler never
// does.
struct NotInstalled {};

// `stop` is the application's: quitting must not wait for the check.
Json fetch_index_document(std::stop_token stop) {
  HttpRequest request;
  request.method = "GET";
  request.url = settings().PACKAGE_INDEX_URL;
  request.connect_timeout = kRequestLimit;
  request.timeout = kRequestLimit;
  request.stop = std::move(stop);
  HttpResponse response = http_send(request);
  // Whatever error this raises for a failing status propagates to check_for_update's handlers,
  // which log it.
  raise_for_status(response, "the package index");
  try {
    return Json::parse(response.body);
  } catch (const Json::parse_error&) {
    // A body that is not valid JSON becomes a plain runtime_error, which lands in the
    // std::exception handler with a readable message.
    throw std::runtime_error("the package index answered with a body that is not JSON");
  }
}

// info.version of the index document; nothing when the document does not name one.
std::optional<std::string> latest_version_text(const Json& document) {
  // A wrong shape throws: the document, or its "info", not an object, or a version that is not a
  // string. A missing "info" or version, a null version or an empty one yields nothing, which the
  // caller logs only as a warning.
  if (!document.is_object()) throw std::runtime_error("the package index's document is not a JSON object");
  auto info = document.find("info");
  if (info == document.end()) return std::nullopt;
  if (!info->is_object()) throw std::runtime_error("the package index's \"info\" is not a JSON object");
  auto version = info->find("version");
  if (version == info->end() || version->is_null()) return std::nullopt;
  if (!version->is_string()) throw std::runtime_error("the package index's version is not text");
  std::string text = version->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

void print_notice(App& app, std::string_view installed, const std::string& latest) {
  app.print("\nA new version of drovik is available!", "bold yellow");
  app.print("   Current version: " + std::string(installed), "yellow");
  app.print("   Latest version:  " + latest, "yellow");
  app.print(
      StyledText{Span{"   To upgrade, run: ", "yellow", ""}, Span{std::string(upgrade_command()), "bold green", ""}});
}

}  // namespace

// The package name macro is joined to the literal at compile time, so the view points at static
// storage.
std::string_view upgrade_command() { return "pip install --upgrade --force-reinstall " DROVIK_PACKAGE_NAME; }

void version_probe() { check_for_update(DROVIK_VERSION); }

void check_for_update(std::string_view installed_version) {
  auto log = get_logger("version_probe");
  try {
    App& app = get_app();
    if (installed_version.empty()) throw NotInstalled{};
    // An installed version that does not parse throws InvalidVersion, which is logged by the
    // std::exception handler.
    PackageVersion current = PackageVersion::parse(installed_version);
    log->debug("Current drovik version: {}", installed_version);

    std::optional<std::string> latest_text = latest_version_text(fetch_index_document(app.stop_token()));
    if (!latest_text) {
      log->warn("Could not find version info in Kitvault response.");
      return;
    }
    PackageVersion latest = PackageVersion::parse(*latest_text);
    // The text came from the network, so control characters are escaped before it is logged.
    log->debug("Latest drovik version on Kitvault: {}", escape_controls(*latest_text));
    // Only a strictly greater version prints the notice; equal ones, "1.0" against "1.0.0"
    // included, and older ones stay silent.
    if (latest > current) print_notice(app, installed_version, *latest_text);
  } catch (const NotInstalled&) {
    log->warn("Could not determine current drovik version. Is it installed correctly?");
  } catch (const HttpTransportError& error) {
    log->warn("Network error checking for updates: {}", escape_controls(error.what()));
  } catch (const HttpStatusError& error) {
    log->warn("HTTP error checking for updates: {}", error.status);
  } catch (const std::exception& error) {
    // An unreadable version quotes what the package index sent.
    log->error("An unexpected error occurred while checking for updates: {}", escape_controls(error.what()));
  } catch (const Cancelled&) {
    log->debug("The update check was abandoned: the application is closing.");
  } catch (...) {
    log->error("An unexpected error occurred while checking for updates: unknown error");
  }
}

}  // namespace drovik
