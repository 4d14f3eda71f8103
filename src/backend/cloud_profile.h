#pragma once

#include <string>

#include "base/json.h"

namespace drovik {

/// The project that stands in for the hosted one when an emulator is set and no project is.
inline constexpr const char* kDemoProjectId = "demo-drovik";

/// The deployment's hosted backend project: the configuration of its web app. The values
/// belong to whoever deploys drovik and never live in the source; each comes from the
/// environment variable `DROVIK_FIREBASE_<NAME>` or, failing that, from the backend file
/// (`DROVIK_BACKEND_CONFIG`, default `$XDG_CONFIG_HOME/drovik/backend.yaml`, i.e.
/// `~/.config/drovik/backend.yaml`), a YAML mapping keyed like `CLOUD_PROFILE`.
struct CloudProfile {
  /// The seven entries in their fixed order: apiKey, authDomain, projectId, storageBucket,
  /// messagingSenderId, appId, measurementId. Every value is text.
  Json CLOUD_PROFILE = Json::object();

  std::string FIREBASE_API_KEY;
  std::string FIREBASE_AUTH_DOMAIN;
  std::string FIREBASE_PROJECT_ID;
  std::string FIREBASE_STORAGE_BUCKET;
  std::string FIREBASE_MESSAGING_SENDER_ID;
  std::string FIREBASE_APP_ID;
  /// The web app's own measurement id; the usage events use the GA_MEASUREMENT_ID setting.
  std::string GA_MEASUREMENT_ID;

  /// False when the deployment gave none of the seven values: drovik then runs without
  /// sign-in, and everything above is empty.
  bool configured = false;
};

/// Reads the profile afresh. None of the seven given anywhere is no backend (`configured`
/// false). Some but not all given throws SettingsError with one line naming every missing
/// entry, its environment variable and the file; so does a file that cannot be used.
/// Values are not checked: an empty text in the file loads as it is. With an emulator set
/// (Settings::AUTH_EMULATOR_HOST, FIRESTORE_EMULATOR_HOST) a missing entry takes the demo
/// project's value instead.
CloudProfile load_cloud_profile();

/// The process's profile, read on the first call (the launcher makes that call before the
/// interface starts, so a partial profile stops the start with its one line).
const CloudProfile& cloud_profile();

/// For a user without a backend: the seven settings that are missing and where they go,
/// as the end of a sentence.
std::string missing_backend_settings();

/// Builds a configured profile from the seven values, in the order of `CLOUD_PROFILE`.
CloudProfile make_cloud_profile(std::string api_key, std::string auth_domain, std::string project_id,
                                std::string storage_bucket, std::string messaging_sender_id, std::string app_id,
                                std::string measurement_id);

/// Tests only: replaces the process's profile.
void replace_cloud_profile_for_testing(CloudProfile replacement);

}  // namespace drovik
