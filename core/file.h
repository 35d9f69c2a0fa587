// Tests: core/file_test.cc, core/file_disk_test.cc
//
// Small file helpers every program uses: an owning descriptor, opening a
// file that must be a regular one, reading a whole file. Each reaches the
// system through a Disk (core/disk.h). Files are written whole through the
// verified replacement (utils/config/config.h), never truncated in place.
//
// A file the programs read or write must be a regular file: a FIFO would
// block the open or the read forever, a device would take the content
// somewhere else. The check cannot block: the open is non-blocking and the
// type is read from the open handle, so nothing can be swapped in between.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/disk.h"
#include "core/error.h"

namespace zeq {

// Owns a file descriptor and closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Closes through disk, or the system's close when disk is null.
  explicit UniqueFd(int fd, Disk* disk = nullptr) : fd_(fd), disk_(disk) {}
  UniqueFd(UniqueFd&& other) noexcept : disk_(other.disk_) { fd_ = other.Release(); }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();
  // Closes now and returns close's errno, or 0.
  [[nodiscard]] int Close();
  // Closes where a failure can change nothing any more.
  void Reset() { (void)Close(); }

 private:
  int fd_ = -1;
  Disk* disk_ = nullptr;
};

// open(2) retried on EINTR; the error names operation "open" and the path.
Result<UniqueFd> OpenFile(std::string_view path, int flags, mode_t mode = 0,
                          Disk& disk = RealDisk());

// Whether a symbolic link at the path itself may be followed.
enum class Links { kFollow, kRefuse };

inline constexpr std::string_view kNotRegular = "not a regular file";
inline constexpr std::string_view kIsSymlink = "is a symbolic link";

// OpenFile for a file that must be regular: anything else is refused with
// "open PATH: not a regular file" (with kRefuse, a link at the path with
// "open PATH: is a symbolic link") before a byte is read or written. flags
// must not hold O_TRUNC: truncate after this check, so that a refused file
// is left as it was.
Result<UniqueFd> OpenRegular(std::string_view path, int flags, mode_t mode = 0,
                             Links links = Links::kFollow, Disk& disk = RealDisk());

// read(2) of up to buf.size() bytes, retried when a signal interrupts it:
// the bytes read, 0 at the end, or the error of "read" naming path.
Result<size_t> ReadSome(int fd, std::span<char> buf, std::string_view path,
                        Disk& disk = RealDisk());

// Reads fd to its end, handing each chunk read to each; the first read
// error ("read PATH: ...") ends it.
Status ReadChunks(int fd, std::string_view path,
                  const std::function<void(std::string_view)>& each, Disk& disk = RealDisk());

// The whole content of a regular file ("open PATH: ..." or "read PATH: ..."
// on error).
Result<std::string> ReadFile(std::string_view path, Disk& disk = RealDisk());

// The name a failed write to standard output goes by in its error.
inline constexpr std::string_view kStdoutName = "standard output";

// Writes all bytes to fd; the error names operation "write" and the path.
Status WriteFd(int fd, std::string_view path, std::string_view content, Disk& disk = RealDisk());

// Sets the bits of the regular file at path through an open handle, never
// through a symbolic link ("open PATH: is a symbolic link").
// The folder holding path: everything before its last slash, "/" for a
// name in the root, "." for a name without a slash.
std::string DirName(std::string_view path);

Status ChmodRegular(std::string_view path, mode_t mode, Disk& disk = RealDisk());

}  // namespace zeq
