#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace drovik {

// ---- The scanned tree: nodes with "name", "type" ("file" or "directory") and "children".
struct TreeEntry {
  const Json* node;
  std::string path;  // the parent's relative path (empty at the root)
  int depth;
  std::string prefix;  // build_tree's indentation before the node's connector
};
/// Every node of `tree`, parents before children, in tree order. The entries point into
/// `tree`, which must outlive them.
std::vector<TreeEntry> iterate_tree(const Json& tree, const std::string& path = "", int depth = 0,
                                    const std::string& prefix = "");
/// Every file's relative path, in tree order.
std::vector<std::string> get_all_files(const Json& tree);
/// The lines that draw the tree, without line ends: the root is not drawn (unless it has a
/// name), each node is "├── " or "└── " after its parents' "│   " or "    ", and
/// directories end with "/".
std::vector<std::string> build_tree(const Json& tree);

}  // namespace drovik
