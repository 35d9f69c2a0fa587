/*
 * Saves small documents through IniLoadSaveTo into scratch directories and checks what lands on
 * disk and on stderr. One test replaces an existing file and creates a new one under several
 * umasks, one saves an empty document, and one makes the write fail. File contents, bits and owner
 * are read back from the file system, not taken from the returned status.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ini/ini.h"
#include "testing/sandbox.h"
#include "utils/config/ini_save.h"

namespace zeq {
namespace {

using testing::ModeOf;
using testing::PathExists;
using testing::ReadText;
using testing::ScratchDir;
using testing::WriteText;

ini::Document SampleDocument() {
  ini::Document doc;
  // The unnamed section's key comes out first with no header; the # in the next value forces
  // backquotes around it.
  doc.GetSection("").GetKey("port").value = "873";
  doc.GetSection("s").GetKey("k").value = "a#b";
  return doc;
}

struct stat StatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(IniLoadSaveTo, WritesTheFormKeepingTheFilesOwnerAndBits) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    testing::ScopedUmask scoped(mask);
    ScratchDir dir;
    std::string path = dir / "a.ini";
    WriteText(path, "old\n", 0640);
    // Giving a file to another owner takes privilege, so without it the test stops here.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);

    ::testing::internal::CaptureStderr();
    Status st = IniLoadSaveTo(path, SampleDocument());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // DEBUG lines stay below the threshold
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(ReadText(path), "port = 873\n\n[s]\nk = `a#b`\n");
    EXPECT_EQ(ModeOf(path), 0640u);
    EXPECT_EQ(StatOf(path).st_uid, 65534u);
    EXPECT_EQ(StatOf(path).st_gid, 65534u);
    EXPECT_FALSE(PathExists(path + ".config_tmp"));

    std::string fresh = dir / "new.ini";
    ASSERT_TRUE(IniLoadSaveTo(fresh, SampleDocument()).has_value());
    // A new file has no old bits to keep, so the umask applies: mask 077 turns 0644 into 0600.
    EXPECT_EQ(ModeOf(fresh), 0644 & ~mask);
    EXPECT_EQ(StatOf(fresh).st_uid, ::geteuid());
  }
}

TEST(IniLoadSaveTo, EmptyDocumentWritesNothingAndSucceeds) {
  ScratchDir dir;
  std::string path = dir / "a.ini";
  WriteText(path, "kept\n", 0600);
  ASSERT_TRUE(IniLoadSaveTo(path, ini::Document()).has_value());
  EXPECT_EQ(ReadText(path), "kept\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_FALSE(PathExists(path + ".config_tmp"));
  EXPECT_TRUE(IniLoadSaveTo(dir / "new.ini", ini::Document()).has_value());
  EXPECT_FALSE(PathExists(dir / "new.ini"));
}

TEST(IniLoadSaveTo, FailedWriteGivesTheErrorLineAndWriteFilesError) {
  ScratchDir dir;
  // The folder "missing" is never created, so opening the temporary file in it fails.
  std::string path = dir / "missing/a.ini";
  ::testing::internal::CaptureStderr();
  Status st = IniLoadSaveTo(path, SampleDocument());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st.has_value());
  std::string cause = "open " + path + ".config_tmp: no such file or directory";
  EXPECT_EQ(st.error().Text(), cause);
  // "YYYY/MM/DD hh:mm:ss " then the line.
  ASSERT_GT(err.size(), 20u);
  // Comparing the whole remainder also shows that nothing follows the ERROR line.
  EXPECT_EQ(err.substr(20), "ERROR Failed to write file path=" + path + " err=\"" + cause + "\"\n");
}

}  // namespace
}  // namespace zeq
