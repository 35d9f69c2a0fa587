/*
 * Forwards the Disk interface to the operating system. The one-line methods add no retry or
 * message, so short counts, interrupted calls and errno reach the caller as the system left them.
 * ListDir alone does more, turning a directory stream into a list of names. The class holds no
 * state, so one shared instance serves every caller.
 */
#include "core/disk.h"

#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace zeq {

int SystemDisk::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t SystemDisk::Read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t SystemDisk::Write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
int SystemDisk::Fsync(int fd) { return ::fsync(fd); }
int SystemDisk::Ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int SystemDisk::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int SystemDisk::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int SystemDisk::Stat(const char* path, struct stat* st) { return ::stat(path, st); }
int SystemDisk::Lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
ssize_t SystemDisk::Readlink(const char* path, char* buf, size_t n) {
  return ::readlink(path, buf, n);
}
int SystemDisk::Fchown(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); }
int SystemDisk::Mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int SystemDisk::Rmdir(const char* path) { return ::rmdir(path); }

int SystemDisk::ListDir(const char* path, std::vector<std::string>* names) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return -1;
  names->clear();
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  ::closedir(dir);
  // closedir may change errno, so the saved value is put back. After a failed read, names holds
  // the entries gathered so far.
  errno = err;
  return err == 0 ? 0 : -1;
}

// F_SETLK does not wait: a conflicting lock makes it fail at once.
int SystemDisk::SetLock(int fd, struct flock* lock) { return ::fcntl(fd, F_SETLK, lock); }
int SystemDisk::SetFlags(int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); }
int SystemDisk::Rename(const char* from, const char* to) { return ::rename(from, to); }
int SystemDisk::Unlink(const char* path) { return ::unlink(path); }
int SystemDisk::Close(int fd) { return ::close(fd); }

Disk& RealDisk() {
  static SystemDisk disk;
  return disk;
}

}  // namespace zeq
