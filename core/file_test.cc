// Reading and writing whole files refuses anything but a regular file, at
// once: a FIFO would block the open or the read forever. A secret is never
// written, nor its bits set, through a symbolic link.
#include "core/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testing/faults.h"
#include "testing/sandbox.h"

namespace zeq {
namespace {

using testing::InChild;
using testing::ModeOf;
using testing::ReadText;
using testing::ScratchDir;
using testing::WriteText;

std::string Outcome(const Status& st) { return st ? "success" : st.error().Text(); }

struct FifoCase {
  const char* name;
  bool reader;  // a process holds the FIFO open for reading
  std::function<std::string(const std::string&)> call;
};

const FifoCase kFifoCases[] = {
    {"read, no writer", false, [](const std::string& p) {
       auto r = ReadFile(p);
       return r ? "read " + *r : r.error().Text();
     }},
    {"direct write, no reader", false,
     [](const std::string& p) { return Outcome(DirectWrite(p, "x\n", 0644)); }},
    {"direct write, a reader", true,
     [](const std::string& p) { return Outcome(DirectWrite(p, "x\n", 0644)); }},
    {"secret write, a reader", true,
     [](const std::string& p) { return Outcome(DirectWrite(p, "x\n", 0600, 0600)); }},
};

TEST(FileFifoTest, RefusedWithoutBlocking) {
  for (const FifoCase& c : kFifoCases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    std::string fifo = d / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::string got = InChild([&] {
      // O_RDWR never blocks on a FIFO and makes this process its reader.
      if (c.reader && ::open(fifo.c_str(), O_RDWR | O_CLOEXEC) < 0) return std::string("no reader");
      return c.call(fifo);
    }, 5);
    EXPECT_EQ(got, "open " + fifo + ": not a regular file");
  }
}

TEST(FileFifoTest, DirectoryReadKeepsItsReadError) {
  ScratchDir d;
  auto r = ReadFile(d.Path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read " + d.Path() + ": is a directory");
}

// A link where a secret goes, pointing at a file root may write.
struct SecretLink {
  ScratchDir dir;
  std::string link = dir / "secret";
  std::string victim = dir / "victim";
  SecretLink() {
    WriteText(victim, "victim\n", 0644);
    EXPECT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  }
};

TEST(FileSecretTest, NotWrittenThroughALink) {
  SecretLink s;
  EXPECT_EQ(Outcome(DirectWrite(s.link, "user:pw\n", 0600, 0600)),
            "open " + s.link + ": is a symbolic link");
  EXPECT_EQ(ReadText(s.victim), "victim\n");
  EXPECT_EQ(ModeOf(s.victim), 0644u);
}

TEST(FileSecretTest, WrittenWholeWithExactBits) {
  ScratchDir d;
  std::string path = d / "secret";
  WriteText(path, "an older and longer secret\n", 0666);
  EXPECT_EQ(Outcome(DirectWrite(path, "user:pw\n", 0600, 0600)), "success");
  EXPECT_EQ(ReadText(path), "user:pw\n");
  EXPECT_EQ(ModeOf(path), 0600u);
}

}  // namespace
}  // namespace zeq
