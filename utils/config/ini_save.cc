#include "utils/config/ini_save.h"

#include <sys/types.h>

#include <string>

#include "core/log.h"
#include "utils/config/config.h"

namespace zeq {
namespace {

constexpr mode_t kIniFileMode = 0644;

}  // namespace

// Writing into memory cannot fail, so the "Failed to write to buffer" path
// of the save has nothing to report.
Status IniLoadSaveTo(std::string_view path, const ini::Document& doc) {
  Diag(Level::kDebug, "Start saving INI file", {{"path", path}});
  Diag(Level::kDebug, "Create buffer for writing INI content");
  std::string text = ini::Write(doc);
  Diag(Level::kDebug, "Successfully wrote to buffer", {{"buffer length", std::to_string(text.size())}});
  Diag(Level::kDebug, "Successfully wrote to buffer", {{"buffer content", text}});
  if (Status st = WriteFile(path, text, kIniFileMode); !st) {
    Diag(Level::kError, "Failed to write file", {{"path", path}, {"err", st.error().Text()}});
    return st;
  }
  Diag(Level::kDebug, "Successfully wrote file", {{"path", path}});
  return {};
}

}  // namespace zeq
