// Tests: utils/config/config_test.cc, utils/config/stress_test.cc,
//        utils/config/fault_test.cc, utils/config/disk_fault_test.cc
//
// Verified file replacement. New content never goes straight into a target:
// it is written into "<target>.config_tmp" beside it, under a non-blocking
// advisory write lock, flushed, read back and compared by MD5 with what was
// meant, and only then renamed over the target. Readers of the target see the
// complete old file or the complete new one, and a writer killed at any
// moment leaves one of them.
//
// What the replacement keeps and what it costs:
// - The new file gets the owner, group and bits of the file it replaces
//   (the umask does not narrow them); a new file gets the bits asked for,
//   less the umask. A leftover temporary file decides nothing.
// - A symbolic link at the target stays: the file it names is replaced
//   (created, when the link dangles), with its temporary file and lock
//   beside that file, so two links to one file share one lock. Appliances
//   keep /etc files on persistent storage through such links.
// - Hard links to the old file keep the old content; extended attributes
//   and ACLs are not kept.
// - The temporary file must be a plain regular file with one name: a
//   symbolic link, FIFO, device or hard link planted at "<target>.config_tmp"
//   is refused with "open <target>.config_tmp: ..." and nothing is written
//   anywhere; so is a FIFO, socket or device at the target ("open <target>:
//   not a regular file").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/disk.h"
#include "core/file.h"
#include "core/error.h"

namespace zeq {

inline constexpr std::string_view kTempSuffix = ".config_tmp";
inline constexpr std::string_view kHardLinked = "has more than one name";

// Replaces path with content. Empty path or empty content: success, nothing
// touched. perm applies only when path names no file yet.
Status WriteFile(std::string_view path, std::string_view content, mode_t perm);
// The same through disk.
Status WriteFile(Disk& disk, std::string_view path, std::string_view content, mode_t perm);

// A file written whole by a program, through the same replacement.
struct WholeFile {
  mode_t perm = 0644;  // a new file's bits, less the umask
  // Passwords and keys: the file ends with exactly perm, also when it existed
  // with other bits, and its temporary file has them from its creation on,
  // so no byte is ever readable under wider bits. A symbolic link at the
  // path is refused ("open PATH: is a symbolic link"), never followed:
  // whoever can write the folder could point it at any file root may write.
  bool secret = false;
};

// Replaces path with content as WriteFile does; an empty content empties the
// file. An empty path is an error ("open : no such file or directory").
Status ReplaceFile(std::string_view path, std::string_view content, WholeFile how,
                   Disk& disk = RealDisk());

// A replacement in two steps, so that several files change together or not
// at all: Prepare does all of ReplaceFile but the rename (the temporary file
// is written, flushed, read back, and stays locked); Commit renames it over
// its target. One dropped uncommitted removes its temporary file.
class PreparedFile {
 public:
  PreparedFile(PreparedFile&& other) noexcept;
  PreparedFile& operator=(PreparedFile&&) = delete;
  PreparedFile(const PreparedFile&) = delete;
  ~PreparedFile();

  Status Commit();

 private:
  friend Result<PreparedFile> PrepareFile(std::string_view, std::string_view, WholeFile, Disk&);
  PreparedFile(Disk& disk, std::string target, std::string tmp)
      : disk_(&disk), target_(std::move(target)), tmp_(std::move(tmp)) {}

  Disk* disk_;
  std::string target_;  // the file it replaces, after the links
  std::string tmp_;
  // Both held until the rename: closing any handle of the file would drop
  // the process's lock on it.
  UniqueFd writer_;
  UniqueFd reader_;
  bool pending_ = true;
};

// The first step of ReplaceFile(path, content, how, disk); fails as it does.
Result<PreparedFile> PrepareFile(std::string_view path, std::string_view content, WholeFile how,
                                 Disk& disk = RealDisk());

// The file a replacement of path writes: path itself, or the file a chain of
// symbolic links there names (which need not exist yet). ELOOP after 40
// links, as "open PATH: too many levels of symbolic links".
Result<std::string> LinkTarget(std::string_view path, Disk& disk = RealDisk());

// Takes a whole-file write lock on fd without waiting:
// "lock file fd failed, <description>" when another process holds it.
Status fdLock(int fd);
Status fdLock(Disk& disk, int fd);

// MD5 of data as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view data);

}  // namespace zeq
