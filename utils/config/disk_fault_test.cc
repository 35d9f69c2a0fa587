// The verified replacement on a disk whose write, fsync, read-back, rename
// or close fails or lies: the failure is reported and the target keeps its
// old content and bits (a failed close, after the content is safe, only
// warns). A recording disk shows the order of the steps that matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/disk.h"
#include "openssl/keypair.h"
#include "testing/helpers.h"
#include "testing/sandbox.h"
#include "utils/config/config.h"

namespace zeq {
namespace {

using testing::ModeOf;
using testing::ReadText;
using testing::ReplaceAll;
using testing::ScratchDir;
using testing::WriteText;

constexpr std::string_view kOld = "old = 1\n";
constexpr std::string_view kNew = "new = 2\n";

struct Target {
  ScratchDir dir;
  std::string path = dir / "t.conf";
  std::string tmp = path + std::string(kTempSuffix);
  Target() { WriteText(path, kOld, 0644); }
};

// A disk that makes one kind of call fail, or lie, from the real one.
enum class Fault { kWrite, kShortWrite, kFsync, kReadBack, kReadBackAltered, kRename, kClose };

class FaultyDisk : public SystemDisk {
 public:
  explicit FaultyDisk(Fault fault) : fault_(fault) {}

  ssize_t Write(int fd, const void* buf, size_t n) override {
    if (fault_ == Fault::kWrite) return Failed(ENOSPC);
    // A disk that takes one byte less and says it took them all.
    if (fault_ == Fault::kShortWrite && n > 1) {
      return SystemDisk::Write(fd, buf, n - 1) < 0 ? -1 : static_cast<ssize_t>(n);
    }
    return SystemDisk::Write(fd, buf, n);
  }
  int Fsync(int fd) override { return fault_ == Fault::kFsync ? Failed(EIO) : SystemDisk::Fsync(fd); }
  ssize_t Read(int fd, void* buf, size_t n) override {
    if (fault_ == Fault::kReadBack) return Failed(EIO);
    ssize_t got = SystemDisk::Read(fd, buf, n);
    // The same length, one bit different: only the digest can tell.
    if (fault_ == Fault::kReadBackAltered && got > 0) static_cast<char*>(buf)[0] ^= 1;
    return got;
  }
  int Rename(const char* from, const char* to) override {
    return fault_ == Fault::kRename ? Failed(EXDEV) : SystemDisk::Rename(from, to);
  }
  int Close(int fd) override {
    int rc = SystemDisk::Close(fd);
    return fault_ == Fault::kClose && rc == 0 ? Failed(EIO) : rc;
  }

 private:
  static int Failed(int err) {
    errno = err;
    return -1;
  }
  Fault fault_;
};

struct DiskCase {
  const char* name;
  Fault fault;
  std::string want_error;  // "{tmp}", "{target}" stand for the paths; "" = success
};

const DiskCase kDiskCases[] = {
    {"write fails", Fault::kWrite, "write {tmp}: no space left on device"},
    {"write loses a byte", Fault::kShortWrite, "write file failed"},
    {"fsync fails", Fault::kFsync, "sync {tmp}: input/output error"},
    {"read-back fails", Fault::kReadBack, "read {tmp}: input/output error"},
    {"read-back differs", Fault::kReadBackAltered, "write file failed"},
    {"rename fails", Fault::kRename, "rename {tmp} {target}: invalid cross-device link"},
};

// Every way a file is written whole: the merge's save, an include file, a
// password file and a key. Each keeps the old file whole and its bits.
struct Writer {
  const char* name;
  mode_t old_mode;
  std::function<Status(Disk&, const std::string&)> write;
};

const Writer kWriters[] = {
    {"merged file", 0644, [](Disk& d, const std::string& p) { return WriteFile(d, p, kNew, 0600); }},
    {"include file", 0644,
     [](Disk& d, const std::string& p) { return ReplaceFile(p, kNew, {.perm = 0644}, d); }},
    {"password file", 0600,
     [](Disk& d, const std::string& p) {
       return ReplaceFile(p, kNew, {.perm = 0600, .secret = true}, d);
     }},
    {"private key", 0600,
     [](Disk& d, const std::string& p) {
       return keypair::writePemFile(p, "RSA PRIVATE KEY", {}, "der", 0600, d);
     }},
};

TEST(WriteFileDiskFaultTest, FailureReportedAndTargetKept) {
  for (const Writer& w : kWriters) {
    for (const DiskCase& c : kDiskCases) {
      SCOPED_TRACE(std::string(w.name) + ": " + c.name);
      Target p;
      ASSERT_EQ(::chmod(p.path.c_str(), w.old_mode), 0);
      FaultyDisk disk(c.fault);
      Status st = w.write(disk, p.path);
      EXPECT_EQ(st ? "success" : st.error().Text(),
                ReplaceAll(ReplaceAll(c.want_error, "{tmp}", p.tmp), "{target}", p.path));
      EXPECT_EQ(ReadText(p.path), kOld);
      EXPECT_EQ(ModeOf(p.path), w.old_mode);
    }
  }
}

// A disk that records, in order, what the replacement does, and the bits of
// the file each write lands in at the moment of the write.
class RecordingDisk : public SystemDisk {
 public:
  std::vector<std::string> calls;
  std::vector<mode_t> write_modes;

  int Open(const char* path, int flags, mode_t mode) override {
    int fd = SystemDisk::Open(path, flags, mode);
    if (fd >= 0) names_[fd] = path;
    calls.push_back("open " + std::string(path));
    return fd;
  }
  ssize_t Write(int fd, const void* buf, size_t n) override {
    struct stat st;
    write_modes.push_back(::fstat(fd, &st) == 0 ? st.st_mode & 07777 : 07777);
    calls.push_back("write " + names_[fd]);
    return SystemDisk::Write(fd, buf, n);
  }
  int Fchmod(int fd, mode_t mode) override {
    calls.push_back("chmod " + names_[fd]);
    return SystemDisk::Fchmod(fd, mode);
  }
  int Fsync(int fd) override {
    calls.push_back("fsync " + names_[fd]);
    return SystemDisk::Fsync(fd);
  }
  int Rename(const char* from, const char* to) override {
    calls.push_back("rename " + std::string(from) + " " + to);
    return SystemDisk::Rename(from, to);
  }

  size_t IndexOf(std::string_view call) const {
    auto at = std::find(calls.begin(), calls.end(), call);
    return at == calls.end() ? calls.size() : static_cast<size_t>(at - calls.begin());
  }

 private:
  std::map<int, std::string> names_;
};

// A secret never sits under wider bits than its own, not for one write:
// neither in a new temporary file, nor in a leftover one that had other
// bits, nor when the old file was readable by all.
TEST(ReplaceFileSeamTest, SecretHasItsBitsBeforeItsFirstByte) {
  for (bool leftover : {false, true}) {
    SCOPED_TRACE(leftover ? "leftover temporary file 0644" : "no temporary file");
    testing::ScopedUmask mask(0);
    Target p;
    ASSERT_EQ(::chmod(p.path.c_str(), 0644), 0);
    if (leftover) WriteText(p.tmp, "a leftover\n", 0644);
    RecordingDisk disk;
    ASSERT_TRUE(ReplaceFile(p.path, kNew, {.perm = 0600, .secret = true}, disk));
    ASSERT_FALSE(disk.write_modes.empty());
    for (mode_t mode : disk.write_modes) EXPECT_EQ(mode, 0600u) << std::oct << mode;
    EXPECT_EQ(ReadText(p.path), kNew);
    EXPECT_EQ(ModeOf(p.path), 0600u);
  }
}

// The rename is durable only once the folder is flushed, after it.
TEST(ReplaceFileSeamTest, FolderFlushedAfterTheRename) {
  Target p;
  RecordingDisk disk;
  ASSERT_TRUE(ReplaceFile(p.path, kNew, {.perm = 0644}, disk));
  size_t rename = disk.IndexOf("rename " + p.tmp + " " + p.path);
  size_t flush = disk.IndexOf("fsync " + p.dir.Path());
  ASSERT_LT(rename, disk.calls.size()) << ::testing::PrintToString(disk.calls);
  EXPECT_LT(rename, flush) << ::testing::PrintToString(disk.calls);
  EXPECT_LT(flush, disk.calls.size()) << ::testing::PrintToString(disk.calls);
}

// The content is on disk before the closes, so a failed close is only
// worth a warning: the replacement stands.
TEST(WriteFileDiskFaultTest, FailedCloseWarnsAndKeepsTheNewFile) {
  Target p;
  FaultyDisk disk(Fault::kClose);
  ::testing::internal::CaptureStderr();
  Status st = WriteFile(disk, p.path, kNew, 0644);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(ReadText(p.path), kNew);
  EXPECT_NE(err.find(" WARN close file failed err=\"close " + p.tmp + ": input/output error\""),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace zeq
