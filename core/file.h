// Tests: core/file_test.cc
//
// Small file helpers every program uses: an owning descriptor, reading a
// whole file, and the direct write (open, create, truncate, write, close;
// no temporary file, no lock, no flush).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zeq {

// Owns a file descriptor and closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();
  // Closes now and returns close's errno, or 0.
  int Close();
  void Reset() { Close(); }

 private:
  int fd_ = -1;
};

// open(2) retried on EINTR; the error names operation "open" and the path.
Result<UniqueFd> OpenFile(std::string_view path, int flags, mode_t mode = 0);

// The whole content of a file ("open PATH: ..." or "read PATH: ..." on error).
Result<std::string> ReadFile(std::string_view path);

// Writes all bytes to fd; the error names operation "write" and the path.
Status WriteFd(int fd, std::string_view path, std::string_view content);

// Direct write: create with create_mode (less the umask) or truncate, write,
// close. With exact_mode the open handle's bits are set to it before any
// content is written, so a secret is never readable under wider bits.
Status DirectWrite(std::string_view path, std::string_view content, mode_t create_mode,
                   std::optional<mode_t> exact_mode = std::nullopt);

}  // namespace zeq
