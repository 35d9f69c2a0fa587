#include "zeq_cfg/zeq_rsync_cfg/extend_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file.h"
#include "core/log.h"
#include "utils/config/config.h"

namespace zeq::rsync {
namespace {

constexpr mode_t kPermissionBits = 07777;

struct Ownership {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t bits = 0;
};

Result<Ownership> OwnershipOf(std::string_view path) {
  auto fd = OpenRegular(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  struct stat st;
  if (RealDisk().Fstat(fd->Get(), &st) != 0) return Fail(Error::System("stat", path, errno));
  return Ownership{st.st_uid, st.st_gid, st.st_mode & kPermissionBits};
}

// The owner first: a change of owner clears the set-id bits, which the
// change of bits then puts back.
Status RestoreOwnership(std::string_view path, const Ownership& old) {
  auto fd = OpenRegular(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  struct stat st;
  if (RealDisk().Fstat(fd->Get(), &st) != 0) return Fail(Error::System("stat", path, errno));
  bool owner_differs = st.st_uid != old.uid || st.st_gid != old.gid;
  if (owner_differs && ::fchown(fd->Get(), old.uid, old.gid) != 0) {
    return Fail(Error::System("chown", path, errno));
  }
  if ((owner_differs || (st.st_mode & kPermissionBits) != old.bits) &&
      RealDisk().Fchmod(fd->Get(), old.bits) != 0) {
    return Fail(Error::System("chmod", path, errno));
  }
  return {};
}

}  // namespace

Status UpdateExtendFile(std::string_view path, const std::vector<DaemonParam>& params) {
  auto old = ReadFile(path);
  if (!old) return Fail(old.error());
  auto ownership = OwnershipOf(path);
  if (!ownership) return Fail(ownership.error());
  std::string text = SetDaemonParams(*old, params);
  // A failed save reads as it did when the file was saved as an INI
  // document: an ERROR diagnostic, then the replacement's error.
  if (Status st = WriteFile(path, text, ownership->bits); !st) {
    Diag(Level::kError, "Failed to write file", {{"path", path}, {"err", st.error().Text()}});
    return st;
  }
  return RestoreOwnership(path, *ownership);
}

}  // namespace zeq::rsync
