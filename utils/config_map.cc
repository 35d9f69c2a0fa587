/*
 * Keeps entries in insertion order in a deque, with a hash index from each key to its position;
 * insertion and erasure must update both.
 */
#include "utils/config_map.h"

namespace zeq {

std::pair<ConfigMap::iterator, bool> ConfigMap::try_emplace(std::string_view key,
                                                            std::string_view value) {
  auto [at, added] = positions_.try_emplace(std::string(key), entries_.size());
  if (!added) return {begin() + static_cast<std::ptrdiff_t>(at->second), false};
  entries_.emplace_back(key, value);
  return {end() - 1, true};
}

size_t ConfigMap::erase(std::string_view key) {
  auto at = positions_.find(key);
  if (at == positions_.end()) return 0;
  size_t erased = at->second;
  positions_.erase(at);
  entries_.erase(begin() + static_cast<std::ptrdiff_t>(erased));
  // Later entries have moved down one place: erasing b from a, b, c takes c from position 2 to 1.
  for (auto& [name, position] : positions_) {
    if (position > erased) --position;
  }
  return 1;
}

size_t ConfigMap::Position(std::string_view key) const {
  auto at = positions_.find(key);
  return at == positions_.end() ? size() : at->second;
}

bool operator==(const ConfigMap& a, const ConfigMap& b) {
  if (a.size() != b.size()) return false;
  // Keys are unique, so with equal sizes checking one direction is enough.
  for (const auto& [key, value] : a) {
    auto it = b.find(key);
    if (it == b.end() || it->second != value) return false;
  }
  return true;
}

}  // namespace zeq
