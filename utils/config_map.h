// Tests: utils/config_map_test.cc, utils/fileutils_test.cc
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zeq {

// A map from key to value that keeps its keys in the order they came in: a
// file's merged map, the changes for a merge. Keys must not be changed
// through an iterator.
//
// As with the standard maps, an insertion keeps every reference to an entry
// valid (a deque grown at its end moves nothing), so
//   m["a"] = m["b"] = "v";
// is safe. An insertion may invalidate iterators; erase invalidates
// references to the entries after the erased one.
class ConfigMap {
 public:
  using value_type = std::pair<std::string, std::string>;
  using iterator = std::deque<value_type>::iterator;
  using const_iterator = std::deque<value_type>::const_iterator;

  ConfigMap() = default;
  // Of duplicate keys the first counts.
  ConfigMap(std::initializer_list<value_type> entries)
      : ConfigMap(entries.begin(), entries.end()) {}
  template <class It>
  ConfigMap(It first, It last) {
    for (; first != last; ++first) try_emplace(first->first, first->second);
  }

  // Adds key with value unless key is there; true when added.
  std::pair<iterator, bool> try_emplace(std::string_view key, std::string_view value = {});
  std::string& operator[](std::string_view key) { return try_emplace(key).first->second; }
  iterator find(std::string_view key) { return begin() + Position(key); }
  const_iterator find(std::string_view key) const { return begin() + Position(key); }
  size_t erase(std::string_view key);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // The same keys with the same values, in any order.
  friend bool operator==(const ConfigMap& a, const ConfigMap& b);

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // The position of key's entry, or size() when it has none.
  size_t Position(std::string_view key) const;

  std::deque<value_type> entries_;
  std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> positions_;
};

}  // namespace zeq
