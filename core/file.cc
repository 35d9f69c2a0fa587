#include "core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zeq {
namespace {

Error OpenRefusal(std::string_view path, std::string_view why) {
  return Error("open " + std::string(path) + ": " + std::string(why));
}

// Why the non-blocking open failed, in the refusal's words where the path is
// what it must not be: ENXIO is a FIFO without a reader (or a socket), ELOOP
// under O_NOFOLLOW a link at the path.
Error OpenRegularError(std::string_view path, int err, Disk& disk) {
  struct stat st;
  std::string p(path);
  if (err == ENXIO) return OpenRefusal(path, kNotRegular);
  if (err == ELOOP && disk.Lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return OpenRefusal(path, kIsSymlink);
  }
  return Error::System("open", path, err);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
    disk_ = other.disk_;
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // Linux closes the descriptor even when close reports EINTR: never retry.
  int rc = disk_ ? disk_->Close(fd_) : ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

Result<UniqueFd> OpenFile(std::string_view path, int flags, mode_t mode, Disk& disk) {
  std::string p(path);
  int fd;
  do {
    fd = disk.Open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::System("open", path, errno));
  return UniqueFd(fd, &disk);
}

Result<UniqueFd> OpenRegular(std::string_view path, int flags, mode_t mode, Links links,
                             Disk& disk) {
  std::string p(path);
  int open_flags = flags | O_CLOEXEC | O_NONBLOCK | (links == Links::kRefuse ? O_NOFOLLOW : 0);
  int raw;
  do {
    raw = disk.Open(p.c_str(), open_flags, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Fail(OpenRegularError(path, errno, disk));
  UniqueFd fd(raw, &disk);
  struct stat st;
  if (disk.Fstat(fd.Get(), &st) != 0) return Fail(Error::System("stat", path, errno));
  // A directory opened for reading fails at its first read, and says so in
  // the read's own words, as it always has.
  if (S_ISDIR(st.st_mode) && (flags & O_ACCMODE) == O_RDONLY) {
    return Fail(Error::System("read", path, EISDIR));
  }
  if (!S_ISREG(st.st_mode)) return Fail(OpenRefusal(path, kNotRegular));
  // Reads and writes of a regular file wait for the disk as they should.
  if (disk.SetFlags(fd.Get(), flags & ~O_NONBLOCK) != 0) {
    return Fail(Error::System("open", path, errno));
  }
  return fd;
}

Result<std::string> ReadFile(std::string_view path, Disk& disk) {
  auto fd = OpenRegular(path, O_RDONLY, 0, Links::kFollow, disk);
  if (!fd) return Fail(fd.error());
  std::string content;
  // Room for the whole file at once: a large file is not copied again and
  // again as the text grows.
  struct stat st;
  if (disk.Fstat(fd->Get(), &st) == 0) content.reserve(static_cast<size_t>(st.st_size));
  Status read = ReadChunks(
      fd->Get(), path, [&](std::string_view chunk) { content += chunk; }, disk);
  if (!read) return Fail(read.error());
  return content;
}

Result<size_t> ReadSome(int fd, std::span<char> buf, std::string_view path, Disk& disk) {
  for (;;) {
    ssize_t n = disk.Read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::System("read", path, errno));
  }
}

Status ReadChunks(int fd, std::string_view path,
                  const std::function<void(std::string_view)>& each, Disk& disk) {
  char buf[65536];
  for (;;) {
    auto n = ReadSome(fd, buf, path, disk);
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    each(std::string_view(buf, *n));
  }
}

Status WriteFd(int fd, std::string_view path, std::string_view content, Disk& disk) {
  while (!content.empty()) {
    ssize_t n = disk.Write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::System("write", path, errno));
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status ChmodRegular(std::string_view path, mode_t mode, Disk& disk) {
  auto fd = OpenRegular(path, O_RDONLY, 0, Links::kRefuse, disk);
  if (!fd) return Fail(fd.error());
  if (disk.Fchmod(fd->Get(), mode) != 0) return Fail(Error::System("chmod", path, errno));
  return {};
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

}  // namespace zeq
