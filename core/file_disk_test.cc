// Bits of key files are set on the file itself, never through a link.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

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

}  // namespace
}  // namespace zeq
