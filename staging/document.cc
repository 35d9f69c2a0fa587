#include "staging/document.h"

#include <unistd.h>

#include "core/file.h"
#include "settings/supplied.h"
#include "utils/config/config.h"

namespace zeq::staging {

Status TakeDocument(std::string_view file, const std::string& fixed_path) {
  std::string text;
  if (file == "-") {
    Status read = ReadChunks(STDIN_FILENO, "standard input",
                             [&](std::string_view chunk) { text += chunk; });
    if (!read) return Fail(read.error());
  } else {
    auto read = ReadFile(file);
    if (!read) return Fail(read.error());
    text = std::move(*read);
  }
  settings::Supply(fixed_path, std::move(text));
  return {};
}

Status WriteDocument(const std::string& fixed_path, bool secret) {
  const std::string* content = settings::Supplied(fixed_path);
  if (content == nullptr) return {};
  return ReplaceFile(fixed_path, *content, {.perm = static_cast<mode_t>(secret ? 0600 : 0644)});
}

}  // namespace zeq::staging
