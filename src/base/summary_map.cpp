/*
 * Keeps summary entries in a vector in the order they were first added, with a hash map from each
 * path to its position in that vector. Each change keeps the two in step: set appends and records
 * the new position, and erase shifts down every later position. Pointers from find and references
 * from set point into the vector, so a later set or erase can invalidate them.
 */
#include "base/summary_map.h"

namespace drovik {

const SummaryEntry* SummaryMap::find(std::string_view path) const {
  auto it = index_.find(std::string(path));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

SummaryEntry* SummaryMap::find(std::string_view path) {
  auto it = index_.find(std::string(path));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

SummaryEntry& SummaryMap::set(std::string path, SummaryEntry entry) {
  if (auto it = index_.find(path); it != index_.end()) return entries_[it->second].second = std::move(entry);
  index_.emplace(path, entries_.size());
  return entries_.emplace_back(std::move(path), std::move(entry)).second;
}

bool SummaryMap::erase(std::string_view path) {
  auto it = index_.find(std::string(path));
  if (it == index_.end()) return false;
  std::size_t gone = it->second;
  index_.erase(it);
  // Erasing takes linear time; removing position 1 of three entries turns position 2 into 1.
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(gone));
  for (auto& [key, position] : index_)
    if (position > gone) --position;
  return true;
}

}  // namespace drovik
