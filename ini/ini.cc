#include "ini/ini.h"

#include <algorithm>
#include <utility>

namespace zeq::ini {
namespace {

std::string_view SectionName(std::string_view name) {
  return name.empty() ? kDefaultSection : name;
}

}  // namespace

Key& Section::GetKey(std::string_view name) {
  uint32_t hash = NameIndex::Hash(name);
  size_t pos = index_.Find(name, hash, [this](size_t i) -> std::string_view { return keys_[i].name; });
  if (pos != NameIndex::kNone) return keys_[pos];
  keys_.push_back(Key{std::string(name), {}, {}});
  index_.Add(hash, keys_.size() - 1);
  return keys_.back();
}

Key* Section::FindKey(std::string_view name) {
  return const_cast<Key*>(std::as_const(*this).FindKey(name));
}

const Key* Section::FindKey(std::string_view name) const {
  size_t pos = index_.Find(name, NameIndex::Hash(name),
                           [this](size_t i) -> std::string_view { return keys_[i].name; });
  return pos == NameIndex::kNone ? nullptr : &keys_[pos];
}

void Section::Clear() {
  comment.clear();
  keys_.clear();
  index_.Clear();
}

Document::Document() { GetSection(kDefaultSection); }

Section& Document::GetSection(std::string_view name) {
  name = SectionName(name);
  if (Section* found = FindSection(name)) return *found;
  sections_.push_back(std::make_unique<Section>(std::string(name)));
  Section* added = sections_.back().get();
  index_.emplace(added->Name(), added);
  return *added;
}

Section* Document::FindSection(std::string_view name) {
  return const_cast<Section*>(std::as_const(*this).FindSection(name));
}

const Section* Document::FindSection(std::string_view name) const {
  auto it = index_.find(SectionName(name));
  return it == index_.end() ? nullptr : it->second;
}

void Document::DeleteSection(std::string_view name) {
  Section* found = FindSection(name);
  if (found == nullptr) return;
  if (found == sections_.front().get()) {
    found->Clear();
    return;
  }
  index_.erase(index_.find(found->Name()));
  std::erase_if(sections_, [found](const auto& s) { return s.get() == found; });
}

}  // namespace zeq::ini
