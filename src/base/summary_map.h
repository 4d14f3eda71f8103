#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"

namespace drovik {

/// The stored summary of one file: the file's SHA-256 (lower-case hex) and its summary record.
struct SummaryEntry {
  std::string checksum;
  Json data;
};

/// Relative path to summary entry. Keeps entries in the order they were first added (the
/// codebase description lists files in that order) with constant-time look-up by path.
class SummaryMap {
 public:
  using value_type = std::pair<std::string, SummaryEntry>;

  bool contains(std::string_view path) const { return index_.count(std::string(path)) != 0; }
  const SummaryEntry* find(std::string_view path) const;
  SummaryEntry* find(std::string_view path);

  /// Inserts at the end, or replaces in place when the path is already there.
  SummaryEntry& set(std::string path, SummaryEntry entry);
  bool erase(std::string_view path);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<value_type> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace drovik
