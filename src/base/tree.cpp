/*
 * Turns a scanned tree of JSON objects with "name", "type" and "children" into a flat list of
 * nodes, a list of file paths, or drawn lines. walk visits depth first, parents before children,
 * and carries each node's parent path and drawing prefix; get_all_files joins that path with the
 * node's name, and build_tree draws through its own recursion. A node that is no object, or has no
 * array of children, is a leaf.
 */
#include "base/tree.h"

namespace drovik {

namespace {

// An empty side is left out, so the unnamed root adds no leading slash: ("", "src") gives "src",
// and ("src", "a.h") gives "src/a.h".
std::string join_path(const std::string& parent, const std::string& name) {
  if (parent.empty()) return name;
  if (name.empty()) return parent;
  return parent + "/" + name;
}

const Json* children_of(const Json& node) {
  if (!node.is_object()) return nullptr;
  auto it = node.find("children");
  return it != node.end() && it->is_array() ? &*it : nullptr;
}

std::string name_of(const Json& node) {
  if (!node.is_object()) return {};
  auto it = node.find("name");
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_directory(const Json& node) { return node.is_object() && node.value("type", std::string()) == "directory"; }

void walk(const Json& node, const std::string& path, int depth, const std::string& prefix, bool is_root, bool is_last,
          std::vector<TreeEntry>& out) {
  out.push_back({&node, path, depth, prefix});
  const Json* children = children_of(node);
  if (!children) return;
  // The root's name is joined in as well, so a root named "proj" gives its children the path
  // "proj".
  std::string child_path = join_path(path, name_of(node));
  // The root is not drawn (see build_tree), so its children start at its own prefix.
  std::string child_prefix = is_root ? prefix : prefix + (is_last ? "    " : "│   ");
  for (std::size_t i = 0; i < children->size(); ++i)
    walk((*children)[i], child_path, depth + 1, child_prefix, false, i + 1 == children->size(), out);
}

void draw(const Json& node, const std::string& prefix, std::vector<std::string>& lines) {
  const Json* children = children_of(node);
  if (!children) return;
  for (std::size_t i = 0; i < children->size(); ++i) {
    const Json& child = (*children)[i];
    // Only the last child gets "└── " and passes four blanks down, so no vertical bar runs below
    // it in its subtree.
    bool last = i + 1 == children->size();
    lines.push_back(prefix + (last ? "└── " : "├── ") + name_of(child) + (is_directory(child) ? "/" : ""));
    draw(child, prefix + (last ? "    " : "│   "), lines);
  }
}

}  // namespace

std::vector<TreeEntry> iterate_tree(const Json& tree, const std::string& path, int depth, const std::string& prefix) {
  std::vector<TreeEntry> entries;
  walk(tree, path, depth, prefix, true, true, entries);
  return entries;
}

std::vector<std::string> get_all_files(const Json& tree) {
  std::vector<std::string> files;
  for (const TreeEntry& entry : iterate_tree(tree))
    if (entry.node->is_object() && entry.node->value("type", std::string()) == "file")
      files.push_back(join_path(entry.path, name_of(*entry.node)));
  return files;
}

std::vector<std::string> build_tree(const Json& tree) {
  std::vector<std::string> lines;
  std::string name = name_of(tree);
  // A named root takes one line of its own; its children are still drawn from an empty prefix.
  if (!name.empty()) lines.push_back(name + "/");
  draw(tree, "", lines);
  return lines;
}

}  // namespace drovik
