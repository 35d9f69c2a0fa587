// Reading whole files refuses anything but a regular file, at once: a FIFO
// would block the open or the read forever.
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

std::string OpenOutcome(const Result<UniqueFd>& fd) { return fd ? "opened" : fd.error().Text(); }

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
    {"open for writing, no reader", false,
     [](const std::string& p) { return OpenOutcome(OpenRegular(p, O_WRONLY)); }},
    {"open for writing, a reader", true,
     [](const std::string& p) { return OpenOutcome(OpenRegular(p, O_WRONLY)); }},
};

// One answer for the folder of a path, wherever the kit and staging ask.
TEST(DirNameTest, FolderOfAPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/etc/ssh/sftpd_config", "/etc/ssh"}, {"/etc", "/"}, {"/", "/"},
      {"name", "."},                         {"a/b", "a"},  {"/run/zeq-cfg.X/upper0", "/run/zeq-cfg.X"},
  };
  for (const auto& [path, folder] : cases) EXPECT_EQ(DirName(path), folder) << path;
}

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

}  // namespace
}  // namespace zeq
