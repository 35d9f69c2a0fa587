#include "utils/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/file.h"
#include "core/log.h"
#include "utils/config/md5.h"

namespace zeq {
namespace {

// Advisory record locks belong to the process, so threads of one process
// need a lock of their own to keep out of each other's way.
std::mutex g_write_mutex;

constexpr mode_t kIniFileMode = 0644;

Error LockError(int err) { return Error::Embed("lock file fd failed, ", Error(ErrnoText(err))); }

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

// A FIFO, socket or device at the target is something other than a
// configuration file: replacing it would silently change what it is.
// A link is replaced by the new file, and a directory makes the rename fail.
Status CheckTargetKind(Disk& disk, const std::string& target) {
  struct stat st;
  if (disk.Lstat(target.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) return {};
  return Fail(Error("open " + target + ": " + std::string(kNotRegular)));
}

struct ReadBack {
  size_t bytes = 0;
  std::string digest;
};

Result<ReadBack> DigestFile(Disk& disk, int fd, std::string_view path) {
  Md5 md5;
  ReadBack out;
  char buf[65536];
  for (;;) {
    ssize_t n = disk.Read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::System("read", path, errno));
    if (n == 0) break;
    md5.Update(std::string_view(buf, static_cast<size_t>(n)));
    out.bytes += static_cast<size_t>(n);
  }
  out.digest = md5.HexDigest();
  return out;
}

// A rename is durable only once its directory is flushed. The replacement has
// happened either way, so a failure here is only worth a warning.
void SyncParentDir(Disk& disk, std::string_view path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
  if (dir.empty()) dir = "/";
  auto fd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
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

// Steps after the open; the caller closes both handles in order.
Status ReplaceLocked(Disk& disk, const std::string& target, const std::string& tmp,
                     std::string_view content, int fd, UniqueFd& reader) {
  if (Status st = fdLock(disk, fd); !st) return st;
  if (Status st = CheckStillTemp(disk, fd, tmp); !st) return st;
  if (Status st = CheckSingleName(disk, fd, tmp); !st) return st;
  if (disk.Ftruncate(fd, 0) != 0) return Fail(Error::System("truncate", tmp, errno));
  std::string want = Md5Hex(content);
  if (Status st = WriteFd(fd, tmp, content, disk); !st) return st;
  if (disk.Fsync(fd) != 0) return Fail(Error::System("sync", tmp, errno));
  auto opened = OpenRegular(tmp, O_RDONLY, 0, Links::kRefuse, disk);
  if (!opened) return Fail(opened.error());
  reader = std::move(*opened);
  auto got = DigestFile(disk, reader.Get(), tmp);
  if (!got) return Fail(got.error());
  if (got->bytes != content.size() || got->digest != want) return Fail("write file failed");
  if (disk.Rename(tmp.c_str(), target.c_str()) != 0) {
    return Fail(Error::Rename(tmp, target, errno));
  }
  SyncParentDir(disk, target);
  return {};
}

}  // namespace

std::string Md5Hex(std::string_view data) {
  Md5 md5;
  md5.Update(data);
  return md5.HexDigest();
}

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
  std::lock_guard<std::mutex> guard(g_write_mutex);
  std::string target(path);
  std::string tmp = target + std::string(kTempSuffix);
  if (Status st = CheckTargetKind(disk, target); !st) return st;
  auto writer = OpenRegular(tmp, O_RDWR | O_CREAT, perm, Links::kRefuse, disk);
  if (!writer) return Fail(writer.error());
  UniqueFd reader;
  Status result = ReplaceLocked(disk, target, tmp, content, writer->Get(), reader);
  CloseLogged(reader, tmp);
  CloseLogged(*writer, tmp);
  return result;
}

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
