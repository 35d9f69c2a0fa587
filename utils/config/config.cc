#include "utils/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "core/file.h"
#include "core/log.h"
#include "utils/config/md5.h"

namespace zeq {
namespace {

// Advisory record locks belong to the process, so threads of one process
// need a lock of their own to keep out of each other's way.
std::mutex g_write_mutex;

// A lock another writer holds is worth a retry; any other failure to lock is not.
Error LockError(int err) {
  Error e = Error::Embed("lock file fd failed, ", Error(ErrnoText(err)));
  bool held = err == EAGAIN || err == EWOULDBLOCK || err == EACCES;
  return held ? Error::Classed(ErrorClass::kBusy, std::move(e)) : e;
}

// Between our open and our lock another writer may have renamed this very
// file onto the target. Writing to it then would rewrite the live target in
// place, so it counts as a lock conflict. The name is looked at without
// following a link: a link planted there since the open is no temporary file.
Status CheckStillTemp(Disk& disk, int fd, const std::string& tmp) {
  struct stat held, named;
  if (disk.Fstat(fd, &held) != 0 || held.st_nlink == 0 || disk.Lstat(tmp.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return Fail(LockError(EAGAIN));
  }
  return {};
}

// A second name for the temporary file would be rewritten along with it and
// then keep the new content under a name nobody asked for.
Status CheckSingleName(Disk& disk, int fd, const std::string& tmp) {
  struct stat st;
  if (disk.Fstat(fd, &st) != 0) return Fail(Error::System("stat", tmp, errno));
  if (st.st_nlink > 1) return Fail(Error("open " + tmp + ": " + std::string(kHardLinked)));
  return {};
}

// A chain longer than this is a loop, as the system itself counts.
constexpr int kMaxLinkHops = 40;

Result<std::string> ReadLink(Disk& disk, const std::string& path) {
  std::string to(PATH_MAX, '\0');
  ssize_t n = disk.Readlink(path.c_str(), to.data(), to.size());
  if (n < 0) return Fail(Error::System("readlink", path, errno));
  to.resize(static_cast<size_t>(n));
  return to;
}

// The file a chain of symbolic links at path names, which need not exist
// yet (a dangling link names the file to create).
Result<std::string> FollowLinks(Disk& disk, std::string_view path) {
  std::string at(path);
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (disk.Lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    auto to = ReadLink(disk, at);
    if (!to) return Fail(to.error());
    at = to->starts_with('/') ? *to : DirName(at) + "/" + *to;
  }
  return Fail(Error::System("open", path, ELOOP));
}

// Where the replacement goes: the file itself, or for anything but a secret
// the file a link there names.
Result<std::string> ReplacedPath(Disk& disk, std::string_view path, bool secret) {
  if (!secret) return FollowLinks(disk, path);
  // Refused before a temporary file holds the secret: a failed rename would
  // leave a copy of it behind.
  struct stat st;
  if (disk.Lstat(std::string(path).c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return Fail(Error("open " + std::string(path) + ": " + std::string(kIsSymlink)));
    if (S_ISDIR(st.st_mode)) return Fail(Error::System("open", path, EISDIR));
  }
  return std::string(path);
}

// The status of the file being replaced, or nothing when there is none. A
// FIFO, socket or device there is something other than a configuration
// file: replacing it would silently change what it is. A directory makes
// the rename fail.
Result<std::optional<struct stat>> ReplacedFile(Disk& disk, const std::string& target) {
  struct stat st;
  if (disk.Lstat(target.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
    return std::optional<struct stat>();
  }
  if (!S_ISREG(st.st_mode)) return Fail(Error("open " + target + ": " + std::string(kNotRegular)));
  return std::optional<struct stat>(st);
}

// The file-creation mask, read without changing it: setting it to learn it
// would narrow what another thread creates in between.
mode_t CurrentUmask(Disk& disk) {
  constexpr std::string_view kField = "\nUmask:";
  auto status = ReadFile("/proc/self/status", disk);
  size_t at = status ? status->find(kField) : std::string::npos;
  if (at == std::string::npos) return 022;
  return static_cast<mode_t>(std::strtoul(status->c_str() + at + kField.size(), nullptr, 8));
}

// Who owns the new file and its bits.
struct Ownership {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

Ownership WantedOwnership(Disk& disk, const std::string& target,
                          const std::optional<struct stat>& old, mode_t perm, bool secret) {
  constexpr mode_t kModeBits = 07777;
  if (old) return {old->st_uid, old->st_gid, secret ? perm & kModeBits : old->st_mode & kModeBits};
  mode_t mode = secret ? perm : perm & ~CurrentUmask(disk);
  // As the system would make a new file: a set-group-id folder hands on its
  // group.
  struct stat dir;
  gid_t gid = disk.Stat(DirName(target).c_str(), &dir) == 0 && (dir.st_mode & S_ISGID)
                  ? dir.st_gid
                  : ::getegid();
  return {::geteuid(), gid, mode & kModeBits};
}

// Hands the temporary file the old owner and group. A writer without the
// privilege to give a file away keeps what it may: the group alone, when it
// is one of the writer's, else the file becomes its own, as an in-place
// edit by that writer would have left it.
Status MatchOwner(Disk& disk, int fd, const std::string& tmp, const struct stat& st,
                  const Ownership& want) {
  if (st.st_uid == want.uid && st.st_gid == want.gid) return {};
  if (disk.Fchown(fd, want.uid, want.gid) == 0) return {};
  if (errno != EPERM) return Fail(Error::System("chown", tmp, errno));
  constexpr uid_t kSameOwner = static_cast<uid_t>(-1);
  if (st.st_gid != want.gid && disk.Fchown(fd, kSameOwner, want.gid) != 0 && errno != EPERM) {
    return Fail(Error::System("chown", tmp, errno));
  }
  return {};
}

// Gives the temporary file its final owner and bits before a byte of the
// new content is in it. A changed owner clears the set-id bits, so the bits
// come after it.
Status MatchOwnership(Disk& disk, int fd, const std::string& tmp, const Ownership& want) {
  struct stat st;
  if (disk.Fstat(fd, &st) != 0) return Fail(Error::System("stat", tmp, errno));
  if (Status owned = MatchOwner(disk, fd, tmp, st, want); !owned) return owned;
  if ((st.st_mode & 07777) != want.mode && disk.Fchmod(fd, want.mode) != 0) {
    return Fail(Error::System("chmod", tmp, errno));
  }
  return {};
}

struct ReadBack {
  size_t bytes = 0;
  std::string digest;
};

Result<ReadBack> DigestFile(Disk& disk, int fd, std::string_view path) {
  Md5 md5;
  ReadBack out;
  Status read = ReadChunks(
      fd, path,
      [&](std::string_view chunk) {
        md5.Update(chunk);
        out.bytes += chunk.size();
      },
      disk);
  if (!read) return Fail(read.error());
  out.digest = md5.HexDigest();
  return out;
}

// A rename is durable only once its directory is flushed. The replacement has
// happened either way, so a failure here is only worth a warning.
void SyncParentDir(Disk& disk, std::string_view path) {
  std::string dir = DirName(path);
  auto fd = OpenFile(dir, O_RDONLY | O_DIRECTORY, 0, disk);
  Error err("");
  if (!fd) {
    err = fd.error();
  } else if (disk.Fsync(fd->Get()) != 0) {
    err = Error::System("sync", dir, errno);
  } else {
    return;
  }
  Diag(Level::kWarn, "sync directory failed", {{"err", err.Text()}});
}

void CloseLogged(UniqueFd& fd, std::string_view path) {
  if (!fd.Valid()) return;
  if (int err = fd.Close(); err != 0) {
    Diag(Level::kWarn, "close file failed", {{"err", Error::System("close", path, err).Text()}});
  }
}

// Steps after the open up to the rename; the caller closes both handles in
// order, the writer last, as it holds the lock.
Status PrepareLocked(Disk& disk, const std::string& tmp, std::string_view content,
                     const Ownership& want, int fd, UniqueFd& reader) {
  if (Status st = fdLock(disk, fd); !st) return st;
  if (Status st = CheckStillTemp(disk, fd, tmp); !st) return st;
  if (Status st = CheckSingleName(disk, fd, tmp); !st) return st;
  if (Status st = MatchOwnership(disk, fd, tmp, want); !st) return st;
  if (disk.Ftruncate(fd, 0) != 0) return Fail(Error::System("truncate", tmp, errno));
  std::string digest = Md5Hex(content);
  if (Status st = WriteFd(fd, tmp, content, disk); !st) return st;
  if (disk.Fsync(fd) != 0) return Fail(Error::System("sync", tmp, errno));
  auto opened = OpenRegular(tmp, O_RDONLY, 0, Links::kRefuse, disk);
  if (!opened) return Fail(opened.error());
  reader = std::move(*opened);
  auto got = DigestFile(disk, reader.Get(), tmp);
  if (!got) return Fail(got.error());
  if (got->bytes != content.size() || got->digest != digest) return Fail("write file failed");
  return {};
}

}  // namespace

std::string Md5Hex(std::string_view data) {
  Md5 md5;
  md5.Update(data);
  return md5.HexDigest();
}

Result<std::string> LinkTarget(std::string_view path, Disk& disk) { return FollowLinks(disk, path); }

Status fdLock(int fd) { return fdLock(RealDisk(), fd); }

Status fdLock(Disk& disk, int fd) {
  struct flock lk = {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;
  lk.l_pid = ::getpid();
  if (disk.SetLock(fd, &lk) != 0) return Fail(LockError(errno));
  return {};
}

Status WriteFile(std::string_view path, std::string_view content, mode_t perm) {
  return WriteFile(RealDisk(), path, content, perm);
}

Status WriteFile(Disk& disk, std::string_view path, std::string_view content, mode_t perm) {
  if (path.empty() || content.empty()) return {};
  return ReplaceFile(path, content, {.perm = perm}, disk);
}

Status ReplaceFile(std::string_view path, std::string_view content, WholeFile how, Disk& disk) {
  auto prepared = PrepareFile(path, content, how, disk);
  if (!prepared) return Fail(prepared.error());
  return prepared->Commit();
}

Result<PreparedFile> PrepareFile(std::string_view path, std::string_view content, WholeFile how,
                                 Disk& disk) {
  std::lock_guard<std::mutex> guard(g_write_mutex);
  auto target = ReplacedPath(disk, path, how.secret);
  if (!target) return Fail(target.error());
  auto old = ReplacedFile(disk, *target);
  if (!old) return Fail(old.error());
  Ownership want = WantedOwnership(disk, *target, *old, how.perm, how.secret);
  std::string tmp = *target + std::string(kTempSuffix);
  // Created with its final bits (a secret's never wider), so it is never
  // readable by more than the file it replaces.
  auto writer = OpenRegular(tmp, O_RDWR | O_CREAT, want.mode, Links::kRefuse, disk);
  if (!writer) return Fail(writer.error());
  UniqueFd reader;
  Status result = PrepareLocked(disk, tmp, content, want, writer->Get(), reader);
  if (!result) {
    // A failed write leaves its temporary file, which decides nothing.
    CloseLogged(reader, tmp);
    CloseLogged(*writer, tmp);
    return Fail(result.error());
  }
  PreparedFile prepared(disk, *target, tmp);
  prepared.writer_ = std::move(*writer);
  prepared.reader_ = std::move(reader);
  return prepared;
}

PreparedFile::PreparedFile(PreparedFile&& other) noexcept
    : disk_(other.disk_),
      target_(std::move(other.target_)),
      tmp_(std::move(other.tmp_)),
      writer_(std::move(other.writer_)),
      reader_(std::move(other.reader_)),
      pending_(std::exchange(other.pending_, false)) {}

PreparedFile::~PreparedFile() {
  if (!pending_) return;
  // Removed while still locked, so no other writer takes it for its own.
  if (disk_->Unlink(tmp_.c_str()) != 0) {
    Diag(Level::kWarn, "remove file failed", {{"err", Error::System("unlink", tmp_, errno).Text()}});
  }
  CloseLogged(reader_, tmp_);
  CloseLogged(writer_, tmp_);
}

Status PreparedFile::Commit() {
  std::lock_guard<std::mutex> guard(g_write_mutex);
  pending_ = false;
  Status result;
  if (disk_->Rename(tmp_.c_str(), target_.c_str()) != 0) {
    result = Fail(Error::Rename(tmp_, target_, errno));
  } else {
    SyncParentDir(*disk_, target_);
  }
  CloseLogged(reader_, tmp_);
  CloseLogged(writer_, tmp_);
  return result;
}

}  // namespace zeq
