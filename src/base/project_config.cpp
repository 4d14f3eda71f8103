/*
 * Loads the project's YAML configuration from the working directory and merges defaults into
 * configurations. Loading checks the shape, wraps any parse or shape error with the file's path,
 * and turns absent or null "extensions" and "ignore" into empty lists.
 */
#include "base/project_config.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/read_file.h"
#include "base/yaml.h"

namespace drovik {
namespace fs = std::filesystem;

Json load_project_config() {
  const fs::path file = fs::current_path() / ".drovik" / "config.yaml";
  Json config = Json::object();
  std::error_code missing;
  // An error from exists counts as no file, so the result is then just the two empty lists.
  if (fs::exists(file, missing)) {
    try {
      Json parsed = parse_yaml(preprocess_yaml(read_file(file)));
      // A null document leaves the empty mapping in place.
      if (!parsed.is_null()) {
        if (!parsed.is_object()) throw std::runtime_error("expected a mapping of \"extensions\" and \"ignore\"");
        config = std::move(parsed);
      }
      for (const char* key : {"extensions", "ignore"})
        if (config.contains(key) && !config[key].is_null() && !config[key].is_array())
          throw std::runtime_error(std::string("\"") + key + "\" must be a list");
    } catch (const std::exception& error) {
      throw std::runtime_error("Invalid project configuration " + file.string() + ": " + error.what());
    }
  }
  // This runs after validation, so these keys are lists in every returned result.
  for (const char* key : {"extensions", "ignore"})
    if (!config.contains(key) || config[key].is_null()) config[key] = Json::array();
  return config;
}

Json apply_defaults(const Json& config, const Json& defaults) {
  if (!config.is_object()) return defaults;
  Json merged = config;
  if (!defaults.is_object()) return merged;
  for (const auto& [key, fallback] : defaults.items()) {
    auto it = merged.find(key);
    // A key already in config wins even when its type differs; only mapping beside mapping merges
    // deeper, so {a:{x:1}} with defaults {a:{y:2}} gives {a:{x:1,y:2}}.
    if (it == merged.end())
      merged[key] = fallback;
    else if (it->is_object() && fallback.is_object())
      *it = apply_defaults(*it, fallback);
  }
  return merged;
}

bool isInitialised() {
  std::error_code ignored;
  return fs::exists(fs::current_path() / ".drovik" / "config.yaml", ignored);
}

}  // namespace drovik
