#include "utils/config_map.h"

#include <functional>

namespace zeq {
namespace {

size_t KeyHash(std::string_view key) { return std::hash<std::string_view>{}(key); }
uint32_t KeyTag(size_t hash) { return static_cast<uint32_t>(hash >> 32); }

}  // namespace

std::pair<ConfigMap::iterator, bool> ConfigMap::try_emplace(std::string_view key,
                                                            std::string_view value) {
  if (2 * (entries_.size() + 1) > index_.size()) Reindex(2 * (entries_.size() + 1));
  size_t hash = KeyHash(key);
  Slot& slot = index_[SlotOf(key, hash)];
  if (slot.entry != kEmpty) return {begin() + slot.entry, false};
  slot = {static_cast<uint32_t>(entries_.size()), KeyTag(hash)};
  entries_.emplace_back(key, value);
  return {end() - 1, true};
}

size_t ConfigMap::erase(std::string_view key) {
  auto it = find(key);
  if (it == end()) return 0;
  entries_.erase(it);
  Reindex(index_.size());
  return 1;
}

// A deque takes no reservation: only the index is sized ahead.
void ConfigMap::reserve(size_t entries) {
  if (2 * entries > index_.size()) Reindex(2 * entries);
}

void ConfigMap::prefetch(std::string_view key) const {
  if (!index_.empty()) __builtin_prefetch(&index_[KeyHash(key) & (index_.size() - 1)]);
}

size_t ConfigMap::Position(std::string_view key) const {
  if (index_.empty()) return size();
  const Slot& slot = index_[SlotOf(key, KeyHash(key))];
  return slot.entry == kEmpty ? size() : slot.entry;
}

size_t ConfigMap::SlotOf(std::string_view key, size_t hash) const {
  size_t mask = index_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = index_[i];
    if (slot.entry == kEmpty) return i;
    if (slot.tag == KeyTag(hash) && entries_[slot.entry].first == key) return i;
  }
}

void ConfigMap::Reindex(size_t min_slots) {
  size_t slots = 16;
  while (slots < min_slots) slots *= 2;
  index_.assign(slots, Slot{});
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t hash = KeyHash(entries_[i].first);
    index_[SlotOf(entries_[i].first, hash)] = {static_cast<uint32_t>(i), KeyTag(hash)};
  }
}

bool operator==(const ConfigMap& a, const ConfigMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    auto it = b.find(key);
    if (it == b.end() || it->second != value) return false;
  }
  return true;
}

}  // namespace zeq
