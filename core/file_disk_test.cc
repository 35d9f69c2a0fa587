// The direct write checks its close: on some file systems a failed close is
// the first news of a write that never reached the disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/disk.h"
#include "core/file.h"
#include "testing/sandbox.h"

namespace zeq {
namespace {

class FailingCloseDisk : public SystemDisk {
 public:
  int Close(int fd) override {
    (void)SystemDisk::Close(fd);
    errno = EIO;
    return -1;
  }
};

TEST(DirectWriteDiskTest, FailedCloseIsReported) {
  testing::ScratchDir d;
  std::string path = d / "f";
  FailingCloseDisk disk;
  Status st = DirectWrite(path, "x\n", 0644, std::nullopt, disk);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "close " + path + ": input/output error");
}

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

}  // namespace
}  // namespace zeq
