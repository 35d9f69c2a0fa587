#include "zeq_cfg/zeq_rsync_cfg/extend_file.h"

#include <sys/types.h>

#include "core/file.h"
#include "core/log.h"
#include "utils/config/config.h"

namespace zeq::rsync {
namespace {

// Only used should the file vanish between the read and the save; the
// replacement keeps an existing file's owner, group and bits.
constexpr mode_t kNewFileMode = 0644;

}  // namespace

Status UpdateExtendFile(std::string_view path, const std::vector<DaemonParam>& params) {
  auto old = ReadFile(path);
  if (!old) return Fail(old.error());
  std::string text = SetDaemonParams(*old, params);
  // A failed save reads as it did when the file was saved as an INI
  // document: an ERROR diagnostic, then the replacement's error.
  if (Status st = WriteFile(path, text, kNewFileMode); !st) {
    Diag(Level::kError, "Failed to write file", {{"path", path}, {"err", st.error().Text()}});
    return st;
  }
  return {};
}

}  // namespace zeq::rsync
