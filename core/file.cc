#include "core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zeq {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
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
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

Result<UniqueFd> OpenFile(std::string_view path, int flags, mode_t mode) {
  std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::System("open", path, errno));
  return UniqueFd(fd);
}

Result<std::string> ReadFile(std::string_view path) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  std::string content;
  // Room for the whole file at once: a large file is not copied again and
  // again as the text grows.
  struct stat st;
  if (::fstat(fd->Get(), &st) == 0 && S_ISREG(st.st_mode)) {
    content.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::System("read", path, errno));
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

Status WriteFd(int fd, std::string_view path, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::System("write", path, errno));
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status DirectWrite(std::string_view path, std::string_view content, mode_t create_mode,
                   std::optional<mode_t> exact_mode) {
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, create_mode);
  if (!fd) return Fail(fd.error());
  if (exact_mode && ::fchmod(fd->Get(), *exact_mode) != 0) {
    return Fail(Error::System("chmod", path, errno));
  }
  return WriteFd(fd->Get(), path, content);
}

}  // namespace zeq
