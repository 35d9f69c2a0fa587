// Bits of key files are set on the file itself, never through a link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/disk.h"
#include "core/file.h"
#include "testing/sandbox.h"

namespace zeq {
namespace {

TEST(ChmodRegularTest, RefusesALinkAndSetsAFile) {
  testing::ScratchDir d;
  std::string file = d / "f", link = d / "l";
  testing::WriteText(file, "x", 0644);
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  Status through_link = ChmodRegular(link, 0600);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().Text(), "open " + link + ": is a symbolic link");
  EXPECT_EQ(testing::ModeOf(file), 0644u);
  EXPECT_TRUE(ChmodRegular(file, 0600));
  EXPECT_EQ(testing::ModeOf(file), 0600u);
}

// Every other read is interrupted by a signal before it reads anything, and
// each read gets at most a few bytes; the reader fails with errno once armed.
class InterruptingDisk : public SystemDisk {
 public:
  ssize_t Read(int fd, void* buf, size_t n) override {
    if (fail_with != 0) return Failed(fail_with);
    if ((interrupt_next = !interrupt_next)) return Failed(EINTR);
    ++reads;
    return SystemDisk::Read(fd, buf, std::min<size_t>(n, 3));
  }
  int fail_with = 0;
  int reads = 0;

 private:
  static ssize_t Failed(int err) {
    errno = err;
    return -1;
  }
  bool interrupt_next = false;
};

TEST(InterruptedReads, AreRetriedAndOtherErrorsNameTheRead) {
  testing::ScratchDir d;
  const std::string file = d / "f";
  testing::WriteText(file, "line one\nline two\n", 0644);
  InterruptingDisk disk;
  EXPECT_EQ(ReadFile(file, disk).value_or("?"), "line one\nline two\n");
  EXPECT_EQ(disk.reads, 7);  // six short reads and the one at the end

  disk.fail_with = EIO;
  Result<std::string> failed = ReadFile(file, disk);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "read " + file + ": input/output error");
}

// The folder calls behave as the system calls of their names.
TEST(SystemDiskFolders, ListAndRemove) {
  testing::ScratchDir d;
  SystemDisk disk;
  std::vector<std::string> names = {"stale"};
  ASSERT_EQ(disk.ListDir(d.Path().c_str(), &names), 0);
  EXPECT_TRUE(names.empty());
  testing::WriteText(d / "a", "x");
  ASSERT_EQ(disk.Mkdir((d / "b").c_str(), 0755), 0);
  ASSERT_EQ(disk.ListDir(d.Path().c_str(), &names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(disk.ListDir((d / "none").c_str(), &names), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(disk.Rmdir((d / "b").c_str()), 0);
  EXPECT_FALSE(testing::PathExists(d / "b"));
  EXPECT_EQ(disk.Rmdir(d.Path().c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
}

}  // namespace
}  // namespace zeq
