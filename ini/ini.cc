/*
 * Keeps an ordered list and a hash index over it in step, for sections in a document and for keys
 * in a section, so that iteration follows insertion order while a lookup by name does not scan.
 * The getters look a name up first and append to both list and index only on a miss, which keeps
 * names unique.
 */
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
  if (Key* found = FindKey(name)) return *found;
  // Indexed before the append, while keys_.size() is still the position the new key will take:
  // with two keys held, the third gets 2.
  index_.emplace(name, keys_.size());
  return keys_.emplace_back(Key{std::string(name), {}, {}});
}

Key* Section::FindKey(std::string_view name) {
  return const_cast<Key*>(std::as_const(*this).FindKey(name));
}

const Key* Section::FindKey(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &keys_[it->second];
}

void Section::Clear() {
  comment.clear();
  keys_.clear();
  index_.clear();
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
  // The index entry goes first: found->Name() is part of the section that the next line destroys.
  index_.erase(index_.find(found->Name()));
  std::erase_if(sections_, [found](const auto& s) { return s.get() == found; });
}

}  // namespace zeq::ini
