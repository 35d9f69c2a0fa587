// Tests: utils/config_map_test.cc, utils/fileutils_test.cc
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeq {

// A map from key to value: a file's merged map, the changes for a merge.
// The entries sit in a deque in the order their keys came in, found
// through an open-addressing index of their positions that keeps part of
// each key's hash, so a probe seldom compares keys. Against a node-based map
// an entry costs no allocation of its own (only a long value's text and one
// block per many entries) and a lookup one probe of one array, which counts
// when a whole file's keys go through it. Keys must not be changed through
// an iterator.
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
  // The entries after key's move up and the index is made anew: meant for
  // the few removals of a program, not for a loop over a large map.
  size_t erase(std::string_view key);
  void reserve(size_t entries);
  // Fetches the index slot of key ahead of its lookup, so that in a loop
  // over many keys the cache misses of a large map overlap.
  void prefetch(std::string_view key) const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // The same keys with the same values, in any order.
  friend bool operator==(const ConfigMap& a, const ConfigMap& b);

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint32_t entry = kEmpty;  // position in entries_
    uint32_t tag = 0;         // the high half of the key's hash
  };

  // The position of key's entry, or size() when it has none.
  size_t Position(std::string_view key) const;
  // The slot of key, or the empty slot where it would go.
  size_t SlotOf(std::string_view key, size_t hash) const;
  // An index of at least min_slots slots (a power of two) over the entries.
  void Reindex(size_t min_slots);

  std::deque<value_type> entries_;
  std::vector<Slot> index_;  // empty, or at most half used
};

}  // namespace zeq
