// Tests: ini/ini_test.cc
//
// The name lookup behind a section's keys: open addressing over (hash,
// position) pairs, the names themselves staying in the owner's list. It
// costs a few bytes per name where a node-based map would cost a copy of
// the name and a heap node, which matters for files of a million keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace zeq::ini {

class NameIndex {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  static uint32_t Hash(std::string_view name) {
    return static_cast<uint32_t>(std::hash<std::string_view>{}(name));
  }

  // The position of name, or kNone; name_at(position) gives the stored name.
  template <class NameAt>
  size_t Find(std::string_view name, uint32_t hash, NameAt name_at) const {
    if (slots_.empty()) return kNone;
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.pos_plus_1 == 0) return kNone;
      if (s.hash == hash && name_at(s.pos_plus_1 - 1) == name) return s.pos_plus_1 - 1;
    }
  }

  // Records a new name (not yet present) at position.
  void Add(uint32_t hash, size_t position) {
    if ((used_ + 1) * 4 > slots_.size() * 3) Grow();
    Place(Slot{hash, static_cast<uint32_t>(position + 1)});
    ++used_;
  }

  void Clear() {
    slots_.clear();
    used_ = 0;
  }

 private:
  struct Slot {
    uint32_t hash;
    uint32_t pos_plus_1;  // 0 marks an empty slot
  };

  void Place(Slot slot) {
    size_t mask = slots_.size() - 1;
    size_t i = slot.hash & mask;
    while (slots_[i].pos_plus_1 != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 8 : old.size() * 2, Slot{0, 0});
    for (const Slot& s : old) {
      if (s.pos_plus_1 != 0) Place(s);
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

}  // namespace zeq::ini
