#include "settings/supplied.h"

#include <sys/stat.h>

#include <utility>

namespace zeq::settings {
namespace {

struct Document {
  std::string path;
  std::string content;
};

std::optional<Document>& Slot() {
  static std::optional<Document> document;
  return document;
}

}  // namespace

void Supply(std::string fixed_path, std::string content) {
  Slot() = Document{std::move(fixed_path), std::move(content)};
}

const std::string* Supplied(std::string_view path) {
  const std::optional<Document>& doc = Slot();
  return doc && doc->path == path ? &doc->content : nullptr;
}

bool Present(std::string_view path) {
  if (Supplied(path) != nullptr) return true;
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

}  // namespace zeq::settings
