// The verified replacement on a disk whose write, fsync, read-back, rename
// or close fails or lies: the failure is reported and the target keeps its
// old content and bits (a failed close, after the content is safe, only
// warns).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/disk.h"
#include "testing/sandbox.h"
#include "utils/config/config.h"

namespace zeq {
namespace {

using testing::ModeOf;
using testing::ReadText;
using testing::ScratchDir;
using testing::WriteText;

constexpr std::string_view kOld = "old = 1\n";
constexpr std::string_view kNew = "new = 2\n";

std::string Replace(std::string text, std::string_view mark, std::string_view value) {
  for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
  return text;
}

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

TEST(WriteFileDiskFaultTest, FailureReportedAndTargetKept) {
  for (const DiskCase& c : kDiskCases) {
    SCOPED_TRACE(c.name);
    Target p;
    FaultyDisk disk(c.fault);
    Status st = WriteFile(disk, p.path, kNew, 0600);
    EXPECT_EQ(st ? "success" : st.error().Text(), Replace(Replace(c.want_error, "{tmp}", p.tmp), "{target}", p.path));
    EXPECT_EQ(ReadText(p.path), kOld);
    EXPECT_EQ(ModeOf(p.path), 0644u);
  }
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
