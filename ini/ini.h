// Tests: ini/ini_test.cc, ini/conformance_test.cc, ini/roundtrip_test.cc
//
// INI documents: ordered sections, the first always the default section
// ("DEFAULT", the keys before any header); each section an ordered list of
// keys with a value and a comment. Names are case-sensitive and unique;
// lookups by name take constant average time. Load reads a file under the
// default settings; Write produces the one fixed written form.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace zeq::ini {

// Hashes a name given as any string, so that a lookup copies nothing.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class T>
using NameMap = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

inline constexpr std::string_view kDefaultSection = "DEFAULT";
// The byte-order marks the loader drops from the start of a text.
inline constexpr std::string_view kByteOrderMarks[] = {"\xEF\xBB\xBF", "\xFE\xFF", "\xFF\xFE"};

struct Key {
  std::string name;     // the lookup name: do not change it through a reference
  std::string value;
  std::string comment;  // empty, or lines joined by line feeds
};

class Section {
 public:
  explicit Section(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  std::string comment;

  // The key of that name; a missing one is appended with empty value and
  // comment. The reference stays valid for the section's lifetime.
  Key& GetKey(std::string_view name);
  Key* FindKey(std::string_view name);
  const Key* FindKey(std::string_view name) const;
  const std::deque<Key>& Keys() const { return keys_; }

 private:
  friend class Document;
  void Clear();

  std::string name_;
  std::deque<Key> keys_;  // a deque keeps references valid as keys are appended
  NameMap<size_t> index_;  // position in keys_
};

class Document {
 public:
  // A document holding only the empty default section.
  Document();

  // The section of that name ("" means DEFAULT); a missing one is created
  // empty after all others. The reference stays valid until it is deleted.
  Section& GetSection(std::string_view name);
  Section* FindSection(std::string_view name);
  const Section* FindSection(std::string_view name) const;
  // Removes every section of that name with its keys and comments. The
  // default section only loses its keys and comment: it stays first, so
  // the document always starts with it.
  void DeleteSection(std::string_view name);
  const std::vector<std::unique_ptr<Section>>& Sections() const { return sections_; }

 private:
  std::vector<std::unique_ptr<Section>> sections_;
  NameMap<Section*> index_;
};

// Loads a file under the default settings: the system error of "open" when
// it cannot be opened, or one of the loader's texts ("unclosed section: ...").
Result<Document> Load(std::string_view path);
Result<Document> LoadText(std::string_view text);

// The document in the fixed written form.
std::string Write(const Document& doc);

// Whether the loader reads a name or a value back the same when the writer
// puts it on its line bare, as it is; where not, the writer quotes it.
bool NameReadsBackBare(std::string_view name);
bool ValueReadsBackBare(std::string_view value);

}  // namespace zeq::ini
