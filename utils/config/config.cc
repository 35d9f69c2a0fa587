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
// place, so it counts as a lock conflict.
Status CheckStillTemp(int fd, const std::string& tmp) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || held.st_nlink == 0 || ::stat(tmp.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return Fail(LockError(EAGAIN));
  }
  return {};
}

struct ReadBack {
  size_t bytes = 0;
  std::string digest;
};

Result<ReadBack> DigestFile(int fd, std::string_view path) {
  Md5 md5;
  ReadBack out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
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
void SyncParentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
  if (dir.empty()) dir = "/";
  auto fd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  Error err("");
  if (!fd) {
    err = fd.error();
  } else if (::fsync(fd->Get()) != 0) {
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
Status ReplaceLocked(const std::string& target, const std::string& tmp, std::string_view content,
                     int fd, UniqueFd& reader) {
  if (Status st = fdLock(fd); !st) return st;
  if (Status st = CheckStillTemp(fd, tmp); !st) return st;
  if (::ftruncate(fd, 0) != 0) return Fail(Error::System("truncate", tmp, errno));
  std::string want = Md5Hex(content);
  if (Status st = WriteFd(fd, tmp, content); !st) return st;
  if (::fsync(fd) != 0) return Fail(Error::System("sync", tmp, errno));
  auto opened = OpenFile(tmp, O_RDONLY);
  if (!opened) return Fail(opened.error());
  reader = std::move(*opened);
  auto got = DigestFile(reader.Get(), tmp);
  if (!got) return Fail(got.error());
  if (got->bytes != content.size() || got->digest != want) return Fail("write file failed");
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return Fail(Error::Rename(tmp, target, errno));
  }
  SyncParentDir(target);
  return {};
}

}  // namespace

std::string Md5Hex(std::string_view data) {
  Md5 md5;
  md5.Update(data);
  return md5.HexDigest();
}

Status fdLock(int fd) {
  struct flock lk = {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;
  lk.l_pid = ::getpid();
  if (::fcntl(fd, F_SETLK, &lk) != 0) return Fail(LockError(errno));
  return {};
}

Status WriteFile(std::string_view path, std::string_view content, mode_t perm) {
  if (path.empty() || content.empty()) return {};
  std::lock_guard<std::mutex> guard(g_write_mutex);
  std::string target(path);
  std::string tmp = target + std::string(kTempSuffix);
  auto writer = OpenFile(tmp, O_RDWR | O_CREAT, perm);
  if (!writer) return Fail(writer.error());
  UniqueFd reader;
  Status result = ReplaceLocked(target, tmp, content, writer->Get(), reader);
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
