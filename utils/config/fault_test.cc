// Fault injection for the verified replacement: planted links, FIFOs and
// second names at the temporary path, a full and a read-only file system,
// and a writer killed mid-write. In every case the target is the old file or
// the new one, whole, and a failure is reported. disk_fault_test.cc makes
// single calls fail through the disk seam.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>

#include "testing/faults.h"
#include "testing/helpers.h"
#include "testing/sandbox.h"
#include "utils/config/config.h"

namespace zeq {
namespace {

using testing::InChild;
using testing::ModeOf;
using testing::ReadText;
using testing::ReplaceAll;
using testing::ScratchDir;
using testing::WriteText;

constexpr std::string_view kOld = "old = 1\n";
constexpr std::string_view kNew = "new = 2\n";

struct Planted {
  ScratchDir dir;
  std::string target = dir / "t.conf";
  std::string tmp = target + std::string(kTempSuffix);
  std::string victim = dir / "victim";
  Planted() {
    WriteText(target, kOld, 0644);
    WriteText(victim, "victim\n", 0644);
  }
};

// What sits at "<target>.config_tmp" before the call, and the refusal.
struct PlantCase {
  const char* name;
  std::function<void(const Planted&)> plant;
  std::string want_error;  // "{tmp}" stands for the temporary path
};

const PlantCase kPlantCases[] = {
    {"symlink to another file",
     [](const Planted& p) { ASSERT_EQ(::symlink(p.victim.c_str(), p.tmp.c_str()), 0); },
     "open {tmp}: is a symbolic link"},
    {"dangling symlink",
     [](const Planted& p) {
       ASSERT_EQ(::symlink((p.dir / "nowhere").c_str(), p.tmp.c_str()), 0);
     },
     "open {tmp}: is a symbolic link"},
    {"FIFO", [](const Planted& p) { ASSERT_EQ(::mkfifo(p.tmp.c_str(), 0644), 0); },
     "open {tmp}: not a regular file"},
    {"second name of another file",
     [](const Planted& p) { ASSERT_EQ(::link(p.victim.c_str(), p.tmp.c_str()), 0); },
     "open {tmp}: has more than one name"},
};

TEST(WriteFilePlantedTempTest, RefusedAndNothingTouched) {
  for (const PlantCase& c : kPlantCases) {
    SCOPED_TRACE(c.name);
    Planted p;
    c.plant(p);
    std::string got = InChild([&] {
      Status st = WriteFile(p.target, kNew, 0644);
      return st ? std::string("success") : st.error().Text();
    });
    EXPECT_EQ(got, ReplaceAll(c.want_error, "{tmp}", p.tmp));
    EXPECT_EQ(ReadText(p.target), kOld);
    EXPECT_EQ(ReadText(p.victim), "victim\n");
    EXPECT_EQ(ModeOf(p.victim), 0644u);
    EXPECT_FALSE(testing::PathExists(p.dir / "nowhere"));
    struct stat st;
    ASSERT_EQ(::lstat(p.target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
}

// Something other than a file at the target is refused, not replaced.
TEST(WriteFileTargetKindTest, FifoAtTheTargetIsRefused) {
  ScratchDir d;
  std::string target = d / "t.conf";
  ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0);
  std::string got = InChild([&] {
    Status st = WriteFile(target, kNew, 0644);
    return st ? std::string("success") : st.error().Text();
  });
  EXPECT_EQ(got, "open " + target + ": not a regular file");
  struct stat st;
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(testing::PathExists(target + std::string(kTempSuffix)));
}

// A disk of its own, in a mount namespace of its own, for one child.
std::string OnSmallDisk(const std::string& dir, const std::function<std::string()>& body) {
  return InChild([&]() -> std::string {
    if (!testing::PrivateMounts() || !testing::MountTmpfs(dir, 64)) return "no tmpfs";
    return body();
  });
}

TEST(WriteFileDiskFaultTest, FullDiskKeepsTheOldFile) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP() << "needs root for a private mount";
  ScratchDir d;
  std::string got = OnSmallDisk(d.Path(), [&]() -> std::string {
    std::string target = d / "t.conf";
    if (!WriteFile(target, kOld, 0644)) return "first write failed";
    if (!testing::FillDisk(d / "ballast")) return "disk not filled";
    Status st = WriteFile(target, std::string(64 * 1024, 'n'), 0644);
    std::string text = ReadText(target);
    return (st ? "success" : st.error().Text()) + "|" + text;
  });
  std::string tmp = d / ("t.conf" + std::string(kTempSuffix));
  EXPECT_EQ(got, "write " + tmp + ": no space left on device|" + std::string(kOld));
}

TEST(WriteFileDiskFaultTest, ReadOnlyDiskKeepsTheOldFile) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP() << "needs root for a private mount";
  ScratchDir d;
  std::string got = OnSmallDisk(d.Path(), [&]() -> std::string {
    std::string target = d / "t.conf";
    if (!WriteFile(target, kOld, 0644)) return "first write failed";
    if (!testing::RemountReadOnly(d.Path())) return "no read-only remount";
    Status st = WriteFile(target, kNew, 0644);
    return (st ? "success" : st.error().Text()) + "|" + ReadText(target);
  });
  std::string tmp = d / ("t.conf" + std::string(kTempSuffix));
  EXPECT_EQ(got, "open " + tmp + ": read-only file system|" + std::string(kOld));
}

// A writer replacing the target again and again is killed at random
// moments; every time, the target is one of the two contents, whole. A
// password file also never shows other bits.
TEST(WriteFileDiskFaultTest, KilledWriterNeverLeavesATornFile) {
  struct Writer {
    const char* name;
    std::function<Status(const std::string&, const std::string&)> write;
    mode_t mode;
  };
  const Writer writers[] = {
      {"merged file", [](const std::string& p, const std::string& c) { return WriteFile(p, c, 0644); },
       0644},
      {"password file",
       [](const std::string& p, const std::string& c) {
         return ReplaceFile(p, c, {.perm = 0600, .secret = true});
       },
       0600},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    ScratchDir d;
    std::string target = d / "t.conf";
    const std::string a(200 * 1024, 'a'), b(300 * 1024, 'b');
    ASSERT_TRUE(w.write(target, a));
    std::mt19937 rng(12345);
    constexpr int kKills = 20;
    for (int i = 0; i < kKills; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        for (int n = 0;; ++n) (void)w.write(target, n % 2 ? a : b);
      }
      ::usleep(std::uniform_int_distribution<useconds_t>(1000, 30000)(rng));
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      std::string text = ReadText(target);
      ASSERT_TRUE(text == a || text == b) << "kill " << i << ": " << text.size() << " bytes";
      ASSERT_EQ(ModeOf(target), w.mode) << "kill " << i;
    }
  }
}

}  // namespace
}  // namespace zeq
