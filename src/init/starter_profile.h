#pragma once

// The default project configuration: what ".drovik/config.yaml" holds when a project gets
// one for the first time. Its one reader is the configuration writer; everything else sees
// these values only through the file.

#include <string>
#include <vector>

namespace drovik {

/// The two lists of a project configuration, in the file's order: `extensions` (suffixes
/// with their dot, and some whole file names) and `ignore` (path patterns). Order and
/// repeated entries are part of the value.
struct ProjectConfigLists {
  std::vector<std::string> extensions;
  std::vector<std::string> ignore;
};

/// The defaults, built on first use and never changed. Safe from any thread.
const ProjectConfigLists& starter_profile();

}  // namespace drovik
