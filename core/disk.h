// Tests: core/file_disk_test.cc, utils/config/disk_fault_test.cc
//
// The operating system's file calls, behind one narrow interface. The file
// layer reaches the disk only through a Disk, so a test can hand it a double
// that makes one call fail (a write, an fsync, a close, a read-back) and
// prove that nothing is lost and the failure is reported. Each call behaves
// as the system call of its name: -1 (or a short count) with errno set.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace zeq {

class Disk {
 public:
  virtual ~Disk() = default;
  virtual int Open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t Read(int fd, void* buf, size_t n) = 0;
  virtual ssize_t Write(int fd, const void* buf, size_t n) = 0;
  virtual int Fsync(int fd) = 0;
  virtual int Ftruncate(int fd, off_t length) = 0;
  virtual int Fstat(int fd, struct stat* st) = 0;
  virtual int Fchmod(int fd, mode_t mode) = 0;
  virtual int Stat(const char* path, struct stat* st) = 0;
  virtual int Lstat(const char* path, struct stat* st) = 0;
  virtual ssize_t Readlink(const char* path, char* buf, size_t n) = 0;
  virtual int Fchown(int fd, uid_t uid, gid_t gid) = 0;
  virtual int Mkdir(const char* path, mode_t mode) = 0;
  virtual int Rmdir(const char* path) = 0;
  // The names in a folder, "." and ".." left out, in no set order.
  virtual int ListDir(const char* path, std::vector<std::string>* names) = 0;
  virtual int SetLock(int fd, struct flock* lock) = 0;
  virtual int SetFlags(int fd, int flags) = 0;
  virtual int Rename(const char* from, const char* to) = 0;
  virtual int Unlink(const char* path) = 0;
  virtual int Close(int fd) = 0;
};

// The real system calls.
class SystemDisk : public Disk {
 public:
  int Open(const char* path, int flags, mode_t mode) override;
  ssize_t Read(int fd, void* buf, size_t n) override;
  ssize_t Write(int fd, const void* buf, size_t n) override;
  int Fsync(int fd) override;
  int Ftruncate(int fd, off_t length) override;
  int Fstat(int fd, struct stat* st) override;
  int Fchmod(int fd, mode_t mode) override;
  int Stat(const char* path, struct stat* st) override;
  int Lstat(const char* path, struct stat* st) override;
  ssize_t Readlink(const char* path, char* buf, size_t n) override;
  int Fchown(int fd, uid_t uid, gid_t gid) override;
  int Mkdir(const char* path, mode_t mode) override;
  int Rmdir(const char* path) override;
  int ListDir(const char* path, std::vector<std::string>* names) override;
  int SetLock(int fd, struct flock* lock) override;
  int SetFlags(int fd, int flags) override;
  int Rename(const char* from, const char* to) override;
  int Unlink(const char* path) override;
  int Close(int fd) override;
};

// The one SystemDisk the programs use.
Disk& RealDisk();

}  // namespace zeq
