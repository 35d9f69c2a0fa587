#include "utils/config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "core/file.h"
#include "testing/sandbox.h"

namespace zeq {
namespace {

using testing::ModeOf;
using testing::PathExists;
using testing::ReadText;
using testing::ScratchDir;
using testing::WriteText;

bool IsSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// One call of WriteFile on a prepared scratch directory and what it must
// leave behind. "{T}" in an error text stands for the target path.
struct Case {
  const char* name;
  std::function<void(const ScratchDir&)> setup;
  std::string rel_target;  // relative to the scratch dir; "" = the empty path
  std::string content;
  mode_t perm;
  std::string want_error;                  // "" = success
  std::optional<std::string> want_target;  // nullopt = must not exist
  mode_t want_mode = 0;                    // checked when the target exists
  bool want_temp_left = false;
};

std::string Expand(std::string text, const std::string& target) {
  constexpr std::string_view kMark = "{T}";
  for (size_t at = 0; (at = text.find(kMark, at)) != std::string::npos; at += target.size()) {
    text.replace(at, kMark.size(), target);
  }
  return text;
}

const Case kCases[] = {
    {"missing target created with the bits less the umask", [](const ScratchDir&) {}, "t",
     "new\n", 0666, "", "new\n", 0640},
    {"existing target replaced, its bits kept",
     [](const ScratchDir& d) { WriteText(d / "t", "old\n", 0600); }, "t", "new\n", 0644, "",
     "new\n", 0600},
    {"empty content: success, target and directory untouched",
     [](const ScratchDir& d) { WriteText(d / "t", "old\n", 0600); }, "t", "", 0644, "", "old\n",
     0600},
    {"empty content on a missing target creates nothing", [](const ScratchDir&) {}, "t", "",
     0644, "", std::nullopt},
    {"leftover temporary file reused; its bits decide nothing",
     [](const ScratchDir& d) {
       WriteText(d / "t", "old\n", 0644);
       WriteText(d / "t.config_tmp", "half a leftover that is longer than the new content", 0600);
     },
     "t", "new\n", 0644, "", "new\n", 0644},
    {"read-only target replaced, still read-only",
     [](const ScratchDir& d) { WriteText(d / "t", "old\n", 0444); }, "t", "new\n", 0644, "",
     "new\n", 0444},
    {"bits wider than the umask allows kept",
     [](const ScratchDir& d) { WriteText(d / "t", "old\n", 0666); }, "t", "new\n", 0644, "",
     "new\n", 0666},
    {"set-group-id bit kept when asked for",
     [](const ScratchDir&) {}, "t", "new\n", 02644, "", "new\n", 02640},
    {"missing directory: open error naming the temporary path", [](const ScratchDir&) {},
     "no/t", "new\n", 0644, "open {T}.config_tmp: no such file or directory", std::nullopt},
    {"directory at the target: rename error naming both paths, temporary file left",
     [](const ScratchDir& d) { WriteText(d / "t/inside", "x", 0644); }, "t", "new\n", 0644,
     "rename {T}.config_tmp {T}: is a directory", std::nullopt, 0, true},
    {"directory at the temporary path: open error",
     [](const ScratchDir& d) {
       WriteText(d / "t", "old\n", 0644);
       WriteText(d / "t.config_tmp/inside", "x", 0644);
     },
     "t", "new\n", 0644, "open {T}.config_tmp: is a directory", "old\n", 0644, true},
};

TEST(WriteFile, FailureTable) {
  testing::ScopedUmask mask(027);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    c.setup(dir);
    std::string target = dir / c.rel_target;
    Status st = WriteFile(target, c.content, c.perm);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), Expand(c.want_error, target));
    }
    if (c.want_target) {
      struct stat st_target;
      ASSERT_EQ(::lstat(target.c_str(), &st_target), 0);
      EXPECT_TRUE(S_ISREG(st_target.st_mode));
      EXPECT_EQ(ReadText(target), *c.want_target);
      EXPECT_EQ(ModeOf(target), c.want_mode) << std::oct << ModeOf(target);
    } else if (c.want_error.empty()) {
      EXPECT_FALSE(PathExists(target));
    }
    EXPECT_EQ(PathExists(target + ".config_tmp"), c.want_temp_left);
  }
}

// Files replaced together: each is ready, locked and verified before any
// takes its place; one dropped uncommitted leaves no trace.
TEST(PrepareFile, CommitReplacesAndDropRemovesTheTemporaryFile) {
  ScratchDir dir;
  WriteText(dir / "a.conf", "old a\n", 0640);
  WriteText(dir / "b.conf", "old b\n");
  {
    auto a = PrepareFile(dir / "a.conf", "new a\n", {});
    auto b = PrepareFile(dir / "b.conf", "new b\n", {});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(ReadText(dir / "a.conf"), "old a\n");
    // Still locked: another writer (another process) of the same file is
    // refused meanwhile.
    std::string other = testing::InChild([&] {
      Status st = ReplaceFile(dir / "a.conf", "other\n", {});
      return st ? std::string("replaced") : st.error().Text();
    });
    EXPECT_TRUE(other.starts_with("lock file fd failed")) << other;
    // (Read only now: closing a handle of the file drops this process's lock.)
    EXPECT_EQ(ReadText(dir / "a.conf.config_tmp"), "new a\n");
    EXPECT_TRUE(a->Commit());
  }  // b dropped
  EXPECT_EQ(ReadText(dir / "a.conf"), "new a\n");
  EXPECT_EQ(ModeOf(dir / "a.conf"), 0640u);
  EXPECT_EQ(ReadText(dir / "b.conf"), "old b\n");
  EXPECT_FALSE(PathExists(dir / "a.conf.config_tmp"));
  EXPECT_FALSE(PathExists(dir / "b.conf.config_tmp"));
}

TEST(WriteFile, EmptyPathTouchesNothing) {
  ScratchDir dir;
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  Status st = WriteFile("", "content\n", 0644);
  EXPECT_FALSE(PathExists(dir / ".config_tmp"));
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_TRUE(st.has_value());
}

// A link at the target stays; the file it names is replaced, with its
// temporary file beside that file.
TEST(WriteFile, SymbolicLinkAtTargetStaysAndTheFileItNamesIsReplaced) {
  testing::ScopedUmask mask(022);
  ScratchDir dir;
  WriteText(dir / "store/real", "pointed at\n", 0640);
  ASSERT_EQ(::symlink("store/real", (dir / "link").c_str()), 0);  // relative
  ASSERT_EQ(::symlink((dir / "link").c_str(), (dir / "chain").c_str()), 0);
  ASSERT_TRUE(WriteFile(dir / "chain", "new\n", 0644).has_value());
  EXPECT_TRUE(IsSymlink(dir / "chain"));
  EXPECT_TRUE(IsSymlink(dir / "link"));
  EXPECT_EQ(ReadText(dir / "store/real"), "new\n");
  EXPECT_EQ(ModeOf(dir / "store/real"), 0640u);
  EXPECT_FALSE(PathExists(dir / "link.config_tmp"));

  // A dangling link names the file to create.
  ASSERT_EQ(::symlink("store/made", (dir / "dangling").c_str()), 0);
  ASSERT_TRUE(WriteFile(dir / "dangling", "made\n", 0666).has_value());
  EXPECT_TRUE(IsSymlink(dir / "dangling"));
  EXPECT_EQ(ReadText(dir / "store/made"), "made\n");
  EXPECT_EQ(ModeOf(dir / "store/made"), 0644u);

  // A link at the named file's temporary path is refused as always.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "store/real.config_tmp").c_str()), 0);
  Status planted = WriteFile(dir / "link", "again\n", 0644);
  ASSERT_FALSE(planted.has_value());
  EXPECT_EQ(planted.error().Text(), "open " + (dir / "store/real.config_tmp") + ": " +
                                        std::string(kIsSymlink));
  EXPECT_EQ(ReadText(dir / "store/real"), "new\n");
  EXPECT_FALSE(PathExists(dir / "elsewhere"));

  // A loop is named by the path asked for.
  ASSERT_EQ(::symlink("loop-b", (dir / "loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", (dir / "loop-b").c_str()), 0);
  Status loop = WriteFile(dir / "loop-a", "x\n", 0644);
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().Text(), "open " + (dir / "loop-a") + ": too many levels of symbolic links");
}

// The owner, group and bits of the replaced file stay, whatever the umask;
// a hard link elsewhere keeps the old content.
TEST(WriteFile, KeepsOwnerGroupAndBitsUnderAStrictUmask) {
  ASSERT_EQ(::geteuid(), 0u) << "giving a file away needs root";
  testing::ScopedUmask mask(077);
  ScratchDir dir;
  std::string target = dir / "nginx-http.conf";
  WriteText(target, "more_set_headers 'Server: old';\n", 0640);
  constexpr gid_t kWebGroup = 33;
  ASSERT_EQ(::chown(target.c_str(), 0, kWebGroup), 0);
  ASSERT_EQ(::link(target.c_str(), (dir / "other-name").c_str()), 0);
  ASSERT_TRUE(WriteFile(target, "more_set_headers 'Server: new';\n", 0644).has_value());
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kWebGroup);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadText(dir / "other-name"), "more_set_headers 'Server: old';\n");

  // Another user's file stays theirs, set-group-id bit and all.
  WriteText(dir / "theirs", "old\n", 02750);
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, kWebGroup), 0);
  ASSERT_EQ(::chmod((dir / "theirs").c_str(), 02750), 0);
  ASSERT_TRUE(WriteFile(dir / "theirs", "new\n", 0644).has_value());
  ASSERT_EQ(::stat((dir / "theirs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, kWebGroup);
  EXPECT_EQ(st.st_mode & 07777, 02750u);
}

// A writer that may not give a file away makes it its own, as its own
// in-place edit would, and the replacement still happens.
TEST(WriteFile, UnprivilegedWriterKeepsTheBits) {
  ScratchDir dir;
  ::chmod(dir.Path().c_str(), 0777);
  std::string target = dir / "t";
  WriteText(target, "old\n", 0646);
  std::string got = testing::AsNobody([&] {
    Status st = WriteFile(target, "new\n", 0644);
    return st ? std::string("success") : st.error().Text();
  });
  EXPECT_EQ(got, "success");
  EXPECT_EQ(ReadText(target), "new\n");
  EXPECT_EQ(ModeOf(target), 0646u);
}

// New files in a set-group-id folder take the folder's group, as the
// system gives them.
TEST(WriteFile, NewFileInASetGroupIdFolderTakesItsGroup) {
  ASSERT_EQ(::geteuid(), 0u) << "choosing the folder's group needs root";
  ScratchDir dir;
  std::string shared = dir / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chown(shared.c_str(), 0, 33), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
  ASSERT_TRUE(WriteFile(shared + "/new", "x\n", 0644).has_value());
  struct stat st;
  ASSERT_EQ(::stat((shared + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 33u);
}

TEST(WriteFile, TwoCallsInARowEachCreateTheirOwnTemporaryFile) {
  testing::ScopedUmask mask(022);
  ScratchDir dir;
  std::string target = dir / "t";
  ASSERT_TRUE(WriteFile(target, "first\n", 0600).has_value());
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_FALSE(PathExists(target + ".config_tmp"));
  // The bits asked for apply to a new file only.
  ASSERT_TRUE(WriteFile(target, "second, longer than the first\n", 0644).has_value());
  EXPECT_EQ(ReadText(target), "second, longer than the first\n");
  EXPECT_EQ(ModeOf(target), 0600u);
}

TEST(WriteFile, LargeContentReadBackWhole) {
  ScratchDir dir;
  std::string content;
  for (int i = 0; content.size() < 300000; ++i) content += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(WriteFile(dir / "t", content, 0644).has_value());
  EXPECT_EQ(ReadText(dir / "t"), content);
}

// A child process that holds the write lock on path until released.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
      char ok = (fd >= 0 && fdLock(fd).has_value()) ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      (void)!::read(release[0], &ok, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = 'n';
    locked_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool Locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

// Another process holds the lock: the attempt fails at once, the target
// keeps its content and the holder's temporary file is not truncated.
TEST(WriteFile, LockHeldByAnotherProcess) {
  ScratchDir dir;
  std::string target = dir / "t";
  WriteText(target, "old\n", 0644);
  WriteText(target + ".config_tmp", "being written by the holder\n", 0644);
  {
    LockHolder holder(target + ".config_tmp");
    ASSERT_TRUE(holder.Locked());
    Status st = WriteFile(target, "new\n", 0644);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Text() == "lock file fd failed, resource temporarily unavailable" ||
                st.error().Text() == "lock file fd failed, permission denied")
        << st.error().Text();
    EXPECT_EQ(ReadText(target), "old\n");
    EXPECT_EQ(ReadText(target + ".config_tmp"), "being written by the holder\n");
  }
  // Once the holder is gone the same call goes through.
  ASSERT_TRUE(WriteFile(target, "new\n", 0644).has_value());
  EXPECT_EQ(ReadText(target), "new\n");
}

// Two links to one file take one lock: the one beside the file.
TEST(WriteFile, TwoLinksToOneFileShareItsLock) {
  ScratchDir dir;
  WriteText(dir / "real", "old\n", 0644);
  ASSERT_EQ(::symlink("real", (dir / "one").c_str()), 0);
  ASSERT_EQ(::symlink("real", (dir / "two").c_str()), 0);
  LockHolder holder(dir / "real.config_tmp");
  ASSERT_TRUE(holder.Locked());
  for (const char* link : {"one", "two"}) {
    Status st = WriteFile(dir / link, "new\n", 0644);
    ASSERT_FALSE(st.has_value()) << link;
    EXPECT_TRUE(st.error().Text().starts_with("lock file fd failed")) << st.error().Text();
  }
  EXPECT_EQ(ReadText(dir / "real"), "old\n");
}

TEST(FdLock, ObtainedAgainByItsOwnProcessRefusedToAnother) {
  ScratchDir dir;
  std::string path = dir / "f";
  WriteText(path, "", 0644);
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fdLock(fd).has_value());
  EXPECT_TRUE(fdLock(fd).has_value());  // record locks belong to the process
  ::close(fd);

  LockHolder holder(path);
  ASSERT_TRUE(holder.Locked());
  fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  Status st = fdLock(fd);
  ::close(fd);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "lock file fd failed, resource temporarily unavailable");
  ASSERT_NE(st.error().Cause(), nullptr);  // the cause is kept
  EXPECT_EQ(st.error().Cause()->Text(), "resource temporarily unavailable");
}

TEST(FdLock, NeedsAWritableHandle) {
  ScratchDir dir;
  WriteText(dir / "f", "", 0644);
  int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Status st = fdLock(fd);
  ::close(fd);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "lock file fd failed, bad file descriptor");
  EXPECT_EQ(fdLock(-1).error().Text(), "lock file fd failed, bad file descriptor");
}

// Root may create files anywhere; the permission case needs another user.
TEST(WriteFile, UnwritableDirectoryGivesTheOpenErrorAndKeepsTheTarget) {
  ScratchDir dir;
  std::string target = dir / "locked/t";
  WriteText(target, "old\n", 0644);
  ::chmod((dir / "locked").c_str(), 0755);
  std::string got = testing::AsNobody([&] {
    Status st = WriteFile(target, "new\n", 0644);
    return st ? std::string("success") : st.error().Text();
  });
  EXPECT_EQ(got, "open " + target + ".config_tmp: permission denied");
  EXPECT_EQ(ReadText(target), "old\n");
  EXPECT_FALSE(PathExists(target + ".config_tmp"));
}

#if defined(__x86_64__)
// Stops a child WriteFile just before its lock call and, meanwhile, does what
// another writer finishing its own replacement does: renames the temporary
// file onto the target. The child then holds the live target open; it must
// fail like a lock conflict and leave the target alone.
TEST(WriteFile, TemporaryFileRenamedAwayBeforeTheLock) {
  ScratchDir dir;
  std::string target = dir / "t";
  std::string tmp = target + ".config_tmp";
  WriteText(target, "old\n", 0644);
  WriteText(tmp, "the other writer's complete version\n", 0644);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    Status st = WriteFile(target, "mine\n", 0644);
    std::string text = st ? "success" : st.error().Text();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  int status;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);  // stopped by its SIGSTOP
  bool renamed = false;
  for (bool entry = true;; entry = !entry) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    user_regs_struct regs;
    ::ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
    if (entry && regs.orig_rax == SYS_fcntl && regs.rsi == F_SETLK) {
      renamed = ::rename(tmp.c_str(), target.c_str()) == 0;
      break;
    }
  }
  ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(report[0]);
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(got, "lock file fd failed, resource temporarily unavailable");
  EXPECT_EQ(ReadText(target), "the other writer's complete version\n");
}
#endif

TEST(Md5Hex, KnownDigests) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("The quick brown fox jumps over the lazy dog"),
            "9e107d9d372bb6826bd81d3542a419d6");
}

}  // namespace
}  // namespace zeq
