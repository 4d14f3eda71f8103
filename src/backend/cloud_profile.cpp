#include "backend/cloud_profile.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/env.h"
#include "base/read_file.h"
#include "base/yaml.h"

namespace drovik {
namespace {

struct Entry {
  const char* key;          // as in CLOUD_PROFILE and the backend file
  const char* environment;  // the variable that overrides the file
  std::string CloudProfile::*constant;
};

constexpr std::array<Entry, 7> kEntries{{
    {"apiKey", "DROVIK_FIREBASE_API_KEY", &CloudProfile::FIREBASE_API_KEY},
    {"authDomain", "DROVIK_FIREBASE_AUTH_DOMAIN", &CloudProfile::FIREBASE_AUTH_DOMAIN},
    {"projectId", "DROVIK_FIREBASE_PROJECT_ID", &CloudProfile::FIREBASE_PROJECT_ID},
    {"storageBucket", "DROVIK_FIREBASE_STORAGE_BUCKET", &CloudProfile::FIREBASE_STORAGE_BUCKET},
    {"messagingSenderId", "DROVIK_FIREBASE_MESSAGING_SENDER_ID", &CloudProfile::FIREBASE_MESSAGING_SENDER_ID},
    {"appId", "DROVIK_FIREBASE_APP_ID", &CloudProfile::FIREBASE_APP_ID},
    {"measurementId", "DROVIK_FIREBASE_MEASUREMENT_ID", &CloudProfile::GA_MEASUREMENT_ID},
}};

const char* lookup(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

std::filesystem::path backend_file() {
  if (const char* explicit_file = lookup("DROVIK_BACKEND_CONFIG")) return explicit_file;
  if (const char* config_home = lookup("XDG_CONFIG_HOME"))
    return std::filesystem::path(config_home) / "drovik" / "backend.yaml";
  if (const char* home = lookup("HOME")) return std::filesystem::path(home) / ".config" / "drovik" / "backend.yaml";
  return {};
}

// The file's mapping, or nothing when there is no file. A file that exists but cannot be
// used is an error of its own: silently ignoring it would report its keys as missing.
std::optional<YAML::Node> read_backend_file(const std::filesystem::path& file) {
  std::error_code error;
  if (file.empty() || !std::filesystem::exists(file, error)) return std::nullopt;
  std::string text;
  try {
    text = read_file(file, "the backend file");  // "cannot read the backend file <path>: Is a directory"
  } catch (const std::system_error& e) {
    throw SettingsError(e.what());
  }
  YAML::Node root;
  try {
    // The one-document reader stops at the first document and ignores the rest; what
    // follows it must be nothing.
    check_single_yaml_document(text);
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw SettingsError("backend file " + file.string() + " is not valid YAML: " + e.msg);
  } catch (const std::runtime_error& e) {
    std::string why = e.what();  // "invalid YAML at line 2, column 1: ..."
    if (why.rfind("invalid YAML", 0) == 0) why.erase(0, std::string_view("invalid YAML").size());
    throw SettingsError("backend file " + file.string() + " is not valid YAML" + why);
  }
  if (root.IsNull()) return std::nullopt;
  if (!root.IsMap()) throw SettingsError("backend file " + file.string() + " must hold a mapping of keys to values");
  return root;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

std::string where(const std::filesystem::path& file) {
  return file.empty() ? std::string("the backend file (DROVIK_BACKEND_CONFIG)") : file.string();
}

// Against a local emulator any project whose id starts with "demo-" works offline, and any
// API key is accepted; only the settings that are not given fall back to these.
const char* emulator_default(std::string_view key) {
  const Settings& s = settings();
  if (s.AUTH_EMULATOR_HOST.empty() && s.FIRESTORE_EMULATOR_HOST.empty()) return nullptr;
  static constexpr std::array<std::pair<std::string_view, const char*>, 7> kDemoValues{{
      {"apiKey", "demo-api-key"},
      {"authDomain", "demo-drovik.firebaseapp.com"},
      {"projectId", kDemoProjectId},
      {"storageBucket", "demo-drovik.appspot.com"},
      {"messagingSenderId", "0"},
      {"appId", "1:0:web:0"},
      {"measurementId", ""},
  }};
  for (const auto& [name, value] : kDemoValues)
    if (name == key) return value;
  return nullptr;
}

}  // namespace

CloudProfile make_cloud_profile(std::string api_key, std::string auth_domain, std::string project_id,
                                std::string storage_bucket, std::string messaging_sender_id, std::string app_id,
                                std::string measurement_id) {
  std::array<std::string, 7> values{std::move(api_key),        std::move(auth_domain),         std::move(project_id),
                                    std::move(storage_bucket), std::move(messaging_sender_id), std::move(app_id),
                                    std::move(measurement_id)};
  CloudProfile profile;
  profile.configured = true;
  for (std::size_t i = 0; i < kEntries.size(); ++i) {
    profile.CLOUD_PROFILE[kEntries[i].key] = values[i];
    profile.*kEntries[i].constant = std::move(values[i]);
  }
  return profile;
}

CloudProfile load_cloud_profile() {
  std::filesystem::path file = backend_file();
  std::optional<YAML::Node> mapping = read_backend_file(file);

  std::array<std::string, 7> values;
  std::vector<const Entry*> missing;
  for (std::size_t i = 0; i < kEntries.size(); ++i) {
    const Entry& entry = kEntries[i];
    if (const char* value = lookup(entry.environment)) {
      values[i] = value;
      continue;
    }
    YAML::Node node = mapping ? (*mapping)[entry.key] : YAML::Node();
    if (!node.IsDefined() || node.IsNull()) {
      if (const char* fallback = emulator_default(entry.key)) {
        values[i] = fallback;
        continue;
      }
      missing.push_back(&entry);
      continue;
    }
    if (!node.IsScalar())
      throw SettingsError(std::string("backend setting ") + entry.key + " in " + where(file) +
                          " must be a single value");
    values[i] = node.Scalar();  // as written: a project number stays text, leading zeros and all
  }
  // No backend at all is a deployment without sign-in; half a backend is a mistake.
  if (missing.size() == kEntries.size()) return CloudProfile{};
  if (!missing.empty()) {
    std::vector<std::string_view> keys, variables;
    for (const Entry* entry : missing) {
      keys.push_back(entry->key);
      variables.push_back(entry->environment);
    }
    const bool one = missing.size() == 1;
    throw SettingsError(std::string(one ? "backend setting " : "backend settings ") + listed(keys) +
                        (one ? " is missing: set " : " are missing: set ") + listed(variables) + " or add " +
                        (one ? "it" : "them") + " to " + where(file));
  }
  return make_cloud_profile(std::move(values[0]), std::move(values[1]), std::move(values[2]), std::move(values[3]),
                            std::move(values[4]), std::move(values[5]), std::move(values[6]));
}

std::string missing_backend_settings() {
  std::vector<std::string_view> keys;
  for (const Entry& entry : kEntries) keys.push_back(entry.key);
  return "the backend settings " + listed(keys) + " are missing: set the DROVIK_FIREBASE_ variables or add them to " +
         where(backend_file());
}

namespace {
CloudProfile current_profile;
std::once_flag profile_read;
}  // namespace

const CloudProfile& cloud_profile() {
  std::call_once(profile_read, [] { current_profile = load_cloud_profile(); });
  return current_profile;
}

void replace_cloud_profile_for_testing(CloudProfile replacement) {
  // Mark the profile as read without touching the environment of the test machine.
  std::call_once(profile_read, [] {});
  current_profile = std::move(replacement);
}

}  // namespace drovik
