#pragma once

// Records (the tree, the issue, summaries, LLM answers) are string-keyed maps that keep the
// order in which their keys were added, so prompts render them as they were built.
//
// nlohmann's own ordered map finds a key by walking every entry, so parsing an object of n
// keys costs n^2 comparisons: an answer of 25,000 keys took a minute. `IndexedMap` keeps the
// same vector of entries (iteration, dumps and comparisons are unchanged) and adds an
// open-addressing table of positions once an object grows past a handful of keys.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace drovik {

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct IndexedMap : std::vector<std::pair<const Key, T>, Allocator> {
  static_assert(std::is_same_v<Key, std::string>, "keys are texts");

  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<const Key, T>, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  IndexedMap() noexcept(noexcept(Container())) : Container{} {}
  explicit IndexedMap(const Allocator& alloc) noexcept(noexcept(Container(alloc))) : Container{alloc} {}
  template <class It>
  IndexedMap(It first, It last, const Allocator& alloc = Allocator()) : Container{alloc} {
    insert(first, last);
  }
  IndexedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : Container{alloc} {
    insert(init.begin(), init.end());
  }

  template <class KeyType, class V>
  std::pair<iterator, bool> emplace(KeyType&& key, V&& value) {
    const std::string_view name(key);
    if (std::size_t at = position(name); at != npos) return {this->begin() + at, false};
    Container::emplace_back(std::forward<KeyType>(key), std::forward<V>(value));
    added();
    return {std::prev(this->end()), true};
  }

  template <class KeyType>
  T& operator[](KeyType&& key) {
    return emplace(std::forward<KeyType>(key), T{}).first->second;
  }
  template <class KeyType>
  const T& operator[](KeyType&& key) const {
    return at(std::forward<KeyType>(key));
  }

  template <class KeyType>
  T& at(const KeyType& key) {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class KeyType>
  const T& at(const KeyType& key) const {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }

  template <class KeyType>
  iterator find(const KeyType& key) {
    std::size_t at = position(std::string_view(key));
    return at == npos ? this->end() : this->begin() + at;
  }
  template <class KeyType>
  const_iterator find(const KeyType& key) const {
    std::size_t at = position(std::string_view(key));
    return at == npos ? this->end() : this->begin() + at;
  }
  template <class KeyType>
  size_type count(const KeyType& key) const {
    return position(std::string_view(key)) == npos ? 0 : 1;
  }

  std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
  std::pair<iterator, bool> insert(const value_type& value) { return emplace(value.first, value.second); }
  template <class InputIt, class = std::enable_if_t<std::is_convertible_v<
                               typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }

  template <class KeyType, class = std::enable_if_t<!std::is_convertible_v<KeyType, const_iterator>>>
  size_type erase(const KeyType& key) {
    std::size_t at = position(std::string_view(key));
    if (at == npos) return 0;
    erase(this->begin() + static_cast<std::ptrdiff_t>(at));
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto removed = std::distance(first, last);
    const auto offset = std::distance(this->begin(), first);
    // Keys are const, so the entries after the gap are rebuilt in place rather than assigned.
    for (auto it = first; std::next(it, removed) != this->end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, removed))};
    }
    Container::resize(this->size() - static_cast<size_type>(removed));
    reindex();
    return this->begin() + offset;
  }

  void clear() noexcept {
    Container::clear();
    slots_.clear();
  }
  void swap(IndexedMap& other) noexcept {
    Container::swap(other);
    slots_.swap(other.slots_);
  }

  // Writes that would bypass the index.
  void push_back(const value_type&) = delete;
  void push_back(value_type&&) = delete;
  template <class... Args>
  void emplace_back(Args&&...) = delete;
  void resize(size_type) = delete;
  void pop_back() = delete;
  template <class... Args>
  void assign(Args&&...) = delete;

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // Below this size a scan of the entries is cheaper than hashing, and small objects (most
  // of them) carry no table.
  static constexpr std::size_t kIndexFrom = 8;

  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  const Key& key_at(std::size_t i) const { return Container::operator[](i).first; }

  std::size_t position(std::string_view key) const {
    if (slots_.empty()) {
      for (std::size_t i = 0; i < this->size(); ++i)
        if (key_at(i) == key) return i;
      return npos;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash(key) & mask;; slot = (slot + 1) & mask) {
      std::uint32_t entry = slots_[slot];
      if (entry == 0) return npos;
      if (key_at(entry - 1) == key) return entry - 1;
    }
  }

  // Slots hold an entry's position plus one; 0 is free. At most half of them are used.
  void place(std::size_t at) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash(key_at(at)) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<std::uint32_t>(at + 1);
  }

  void added() {
    if (slots_.empty() && this->size() <= kIndexFrom) return;
    if (this->size() * 2 > slots_.size()) return reindex();
    place(this->size() - 1);
  }

  void reindex() {
    slots_.clear();
    if (this->size() <= kIndexFrom) return;
    if (this->size() >= UINT32_MAX / 4) throw std::length_error("too many keys in one object");
    std::size_t capacity = 32;
    while (capacity < this->size() * 4) capacity *= 2;
    slots_.assign(capacity, 0);
    for (std::size_t i = 0; i < this->size(); ++i) place(i);
  }

  std::vector<std::uint32_t> slots_;
};

using Json = nlohmann::basic_json<IndexedMap>;

}  // namespace drovik
