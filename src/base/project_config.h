#pragma once

#include "base/json.h"

namespace drovik {

// ---- The project's configuration, ".drovik/config.yaml" of the working directory.
/// ".drovik/config.yaml" of the working directory, read afresh: "extensions" and "ignore"
/// lists (empty when absent). No error when the file is missing.
Json load_project_config();
/// `config` with every key of `defaults` it lacks added, also inside nested mappings. A
/// null or non-mapping `config` gives the defaults.
Json apply_defaults(const Json& config, const Json& defaults);
/// True once ".drovik/config.yaml" exists in the working directory.
bool isInitialised();

}  // namespace drovik
