#include "backend/cloud_profile.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "base/env.h"

namespace drovik {
namespace {

struct Entry {
  const char* key;          // as in CLOUD_PROFILE and the backend file
  const char* environment;  // the variable that overrides the file
  std::string CloudProfile::*constant;
};

constexpr std::array<Entry, 7> entries{{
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
  YAML::Node root;
  try {
    root = YAML::LoadFile(file.string());
  } catch (const YAML::Exception& e) {
    throw SettingsError("backend file " + file.string() + " is not valid YAML: " + e.msg);
  }
  if (root.IsNull()) return std::nullopt;
  if (!root.IsMap()) throw SettingsError("backend file " + file.string() + " must hold a mapping of keys to values");
  return root;
}

// Against a local emulator any project whose id starts with "demo-" works offline, and any
// API key is accepted; only the settings that are not given fall back to these.
const char* emulator_default(std::string_view key) {
  const Settings& s = settings();
  if (s.AUTH_EMULATOR_HOST.empty() && s.FIRESTORE_EMULATOR_HOST.empty()) return nullptr;
  static constexpr std::array<std::pair<std::string_view, const char*>, 7> demo{{
      {"apiKey", "demo-api-key"},
      {"authDomain", "demo-drovik.firebaseapp.com"},
      {"projectId", kDemoProjectId},
      {"storageBucket", "demo-drovik.appspot.com"},
      {"messagingSenderId", "0"},
      {"appId", "1:0:web:0"},
      {"measurementId", ""},
  }};
  for (const auto& [name, value] : demo)
    if (name == key) return value;
  return nullptr;
}

}  // namespace

CloudProfile make_cloud_profile(std::string api_key, std::string auth_domain, std::string project_id,
                                std::string storage_bucket, std::string messaging_sender_id,
                                std::string app_id, std::string measurement_id) {
  std::array<std::string, 7> values{std::move(api_key),        std::move(auth_domain),
                                    std::move(project_id),     std::move(storage_bucket),
                                    std::move(messaging_sender_id), std::move(app_id),
                                    std::move(measurement_id)};
  CloudProfile profile;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    profile.CLOUD_PROFILE[entries[i].key] = values[i];
    profile.*entries[i].constant = std::move(values[i]);
  }
  return profile;
}

CloudProfile load_cloud_profile() {
  std::filesystem::path file = backend_file();
  std::optional<YAML::Node> mapping = read_backend_file(file);
  std::string where = file.empty() ? std::string("the backend file (DROVIK_BACKEND_CONFIG)") : file.string();

  std::array<std::string, 7> values;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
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
      throw SettingsError(std::string("backend setting ") + entry.key + " is missing: set " + entry.environment +
                          " or add " + entry.key + " to " + where);
    }
    if (!node.IsScalar())
      throw SettingsError(std::string("backend setting ") + entry.key + " in " + where + " must be a single value");
    values[i] = node.Scalar();  // as written: a project number stays text, leading zeros and all
  }
  return make_cloud_profile(std::move(values[0]), std::move(values[1]), std::move(values[2]),
                            std::move(values[3]), std::move(values[4]), std::move(values[5]),
                            std::move(values[6]));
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
