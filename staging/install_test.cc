// The install of a staged run through a recording disk: its order (folders,
// every file prepared, the journal, the renames and commands, the journal
// gone) and that a failure before the first rename changes nothing.
#include "staging/install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "staging/journal.h"
#include "testing/sandbox.h"
#include "utils/config/config.h"

namespace zeq::staging {
namespace {

using testing::PathExists;
using testing::ReadText;
using testing::ScratchDir;
using testing::WriteText;

// Records the calls that change what is on disk, in order; the fail_at-th
// call equal to fail_on fails with EIO instead.
class RecordingDisk : public SystemDisk {
 public:
  std::vector<std::string> calls;
  std::string fail_on;
  int fail_at = 1;

  int Open(const char* path, int flags, mode_t mode) override {
    if (Failing("open " + std::string(path))) return -1;
    int fd = SystemDisk::Open(path, flags, mode);
    if (fd >= 0) names_[fd] = path;
    return fd;
  }
  int Fsync(int fd) override { return Failing("fsync " + names_[fd]) ? -1 : SystemDisk::Fsync(fd); }
  int Mkdir(const char* path, mode_t mode) override {
    return Failing("mkdir " + std::string(path)) ? -1 : SystemDisk::Mkdir(path, mode);
  }
  int Rmdir(const char* path) override {
    return Failing("rmdir " + std::string(path)) ? -1 : SystemDisk::Rmdir(path);
  }
  int Rename(const char* from, const char* to) override {
    return Failing("rename " + std::string(from) + " " + to) ? -1 : SystemDisk::Rename(from, to);
  }
  int Unlink(const char* path) override {
    return Failing("unlink " + std::string(path)) ? -1 : SystemDisk::Unlink(path);
  }

  // The index of the first (or last) call; None() (or -1) when there is none.
  long First(std::string_view call) const {
    auto at = std::find(calls.begin(), calls.end(), call);
    return static_cast<long>(at - calls.begin());
  }
  long Last(std::string_view call) const {
    auto at = std::find(calls.rbegin(), calls.rend(), call);
    return at == calls.rend() ? -1 : static_cast<long>(calls.rend() - at - 1);
  }
  long None() const { return static_cast<long>(calls.size()); }
  // The index of the first call after index from.
  long After(long from, std::string_view call) const {
    auto at = std::find(calls.begin() + from + 1, calls.end(), call);
    return static_cast<long>(at - calls.begin());
  }

 private:
  bool Failing(std::string call) {
    calls.push_back(call);
    if (call != fail_on || --fail_at != 0) return false;
    errno = EIO;
    return true;
  }
  std::map<int, std::string> names_;
};

FileStep File(const std::string& path, std::string content, mode_t mode = 0644) {
  return {.candidate = {.path = path, .content = std::move(content), .mode = mode}};
}
FileStep Folder(const std::string& path) { return {.candidate = {.path = path, .is_dir = true, .mode = 0755}}; }

// A new folder with a secret in it, a file, a command, a file through a
// link, a last command; the commands record themselves among the calls.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(dir_ / "etc/a.conf", "old a\n");
    WriteText(dir_ / "persist/l.conf", "old l\n");
    ASSERT_EQ(::symlink((dir_ / "persist/l.conf").c_str(), (dir_ / "etc/l.conf").c_str()), 0);
  }
  std::vector<Step> Steps() {
    std::vector<Step> steps;
    steps.emplace_back(Folder(dir_ / "etc/new"));
    steps.emplace_back(File(dir_ / "etc/new/key", "secret\n", 0600));
    steps.emplace_back(File(dir_ / "etc/a.conf", "new a\n"));
    steps.emplace_back(Command({"first", "one"}));
    steps.emplace_back(File(dir_ / "etc/l.conf", "new l\n"));
    steps.emplace_back(Command({"last"}));
    return steps;
  }
  Effect Command(std::vector<std::string> words) {
    Effect effect{.words = words, .act = {}};
    effect.act = [this, words]() -> Status {
      disk_.calls.push_back("run " + words.front());
      if (words.front() == "first") seen_journal_ = ReadFile(Journal()).value_or("");
      if (words.front() == fail_command_) return Fail("command failed");
      return {};
    };
    return effect;
  }
  InstallContext Context() {
    return {.program = "prog", .secrets = {dir_ / "etc/new/key"}, .disk = &disk_, .state_dir = dir_ / "state"};
  }
  std::string Journal() const { return JournalPath(dir_ / "state", "prog"); }
  // Every file and folder under etc/ and persist/, with content.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> tree;
    for (const char* top : {"etc", "persist"}) {
      for (const auto& item : std::filesystem::recursive_directory_iterator(dir_ / top)) {
        tree[item.path().string()] = item.is_symlink() ? "link" : item.is_directory() ? "dir" : ReadText(item.path());
      }
    }
    return tree;
  }

  ScratchDir dir_;
  RecordingDisk disk_;
  std::string seen_journal_;
  std::string fail_command_;
};

TEST_F(InstallTest, JournalThenFoldersThenPreparedThenCommittedThenRenamesThenNoJournal) {
  std::vector<Step> steps = Steps();
  ASSERT_TRUE(Install(steps, Context()));
  EXPECT_EQ(ReadText(dir_ / "etc/new/key"), "secret\n");
  EXPECT_EQ(testing::ModeOf(dir_ / "etc/new/key"), 0600u);
  EXPECT_EQ(ReadText(dir_ / "etc/a.conf"), "new a\n");
  EXPECT_EQ(ReadText(dir_ / "persist/l.conf"), "new l\n");
  EXPECT_FALSE(PathExists(Journal()));

  SCOPED_TRACE(::testing::PrintToString(disk_.calls));
  auto renamed = [&](const char* target) {
    return disk_.First("rename " + (dir_ / target) + ".config_tmp " + (dir_ / target));
  };
  const std::string journal_in = "rename " + Journal() + ".new " + Journal();
  const std::string state_flush = "fsync " + (dir_ / "state");
  long preparing = disk_.First(journal_in);
  long committed = disk_.Last(journal_in);
  long removed = disk_.First("unlink " + Journal());
  ASSERT_LT(preparing, committed);
  ASSERT_LT(removed, disk_.None());
  EXPECT_LT(disk_.First(state_flush), disk_.First("mkdir " + (dir_ / "etc/new")));
  EXPECT_LT(disk_.First("mkdir " + (dir_ / "etc/new")), disk_.First("open " + (dir_ / "etc/new/key.config_tmp")));
  // Every temporary file written and flushed, and its folder flushed, before
  // the committed journal; that journal and its folder flushed before the
  // first rename.
  for (const char* tmp : {"etc/new/key.config_tmp", "etc/a.conf.config_tmp", "persist/l.conf.config_tmp"}) {
    EXPECT_LT(disk_.Last("fsync " + (dir_ / tmp)), committed) << tmp;
  }
  for (const char* folder : {"etc", "etc/new", "persist"}) {
    EXPECT_LT(disk_.First("fsync " + (dir_ / folder)), committed) << folder;
  }
  EXPECT_LT(disk_.Last("fsync " + Journal() + ".new"), committed);
  EXPECT_LT(disk_.After(committed, state_flush), renamed("etc/new/key"));
  EXPECT_LT(renamed("etc/new/key"), renamed("etc/a.conf"));
  EXPECT_LT(renamed("etc/a.conf"), disk_.First("run first"));
  EXPECT_LT(disk_.First("run first"), renamed("persist/l.conf"));
  EXPECT_LT(renamed("persist/l.conf"), disk_.First("run last"));
  EXPECT_LT(disk_.First("run last"), removed);
  EXPECT_LT(removed, disk_.Last(state_flush));

  // What the journal said while the install ran: each file after its links,
  // each command, in order.
  auto seen = DecodeJournal(seen_journal_);
  ASSERT_TRUE(seen) << seen.error().Text();
  auto file = [&](const char* target, std::string_view content) {
    return JournalFile{dir_ / target, dir_ / target + ".config_tmp", Md5Hex(content)};
  };
  EXPECT_TRUE(seen->committed);
  EXPECT_EQ(seen->entries, (std::vector<JournalEntry>{
                               JournalFolder{dir_ / "etc/new"}, file("etc/new/key", "secret\n"),
                               file("etc/a.conf", "new a\n"), JournalCommand{{"first", "one"}},
                               file("persist/l.conf", "new l\n"), JournalCommand{{"last"}}}));
}

// One file and nothing else: the rename alone is all or nothing, so no
// journal is written and only the temporary file and, after the rename, its
// folder are flushed. A refusal before the rename still changes nothing.
TEST_F(InstallTest, ALoneFileIsInstalledWithoutAJournal) {
  std::vector<Step> steps;
  steps.emplace_back(File(dir_ / "etc/a.conf", "new a\n"));
  ASSERT_TRUE(Install(steps, Context()));
  EXPECT_EQ(ReadText(dir_ / "etc/a.conf"), "new a\n");
  const std::string tmp = dir_ / "etc/a.conf.config_tmp";
  std::vector<std::string> changes;
  std::copy_if(disk_.calls.begin(), disk_.calls.end(), std::back_inserter(changes), [](const std::string& call) {
    return call.starts_with("fsync ") || call.starts_with("rename ") || call.starts_with("unlink ") ||
           call.starts_with("mkdir ");
  });
  EXPECT_EQ(changes, (std::vector<std::string>{"fsync " + tmp, "rename " + tmp + " " + (dir_ / "etc/a.conf"),
                                               "fsync " + (dir_ / "etc")}));
  EXPECT_FALSE(PathExists(dir_ / "state"));

  // Another writer's change found just before the rename.
  std::vector<Step> failing;
  failing.emplace_back(File(dir_ / "etc/a.conf", "newer a\n"));
  InstallContext raced = Context();
  raced.before_renames = [] { return Status(Fail("changed by another writer")); };
  EXPECT_FALSE(Install(failing, raced));
  EXPECT_EQ(ReadText(dir_ / "etc/a.conf"), "new a\n");
  EXPECT_FALSE(PathExists(tmp));
  EXPECT_FALSE(PathExists(dir_ / "state"));
}

// Until the journal is committed, an install can still change nothing: a
// journal that cannot be written, a failed preparation, a refusal before
// the renames. Prepared files and new folders go; no journal; no command.
TEST_F(InstallTest, AFailureBeforeTheCommitChangesNothing) {
  const std::string journal_in = "rename " + Journal() + ".new " + Journal();
  const std::string state_flush = "fsync " + (dir_ / "state");
  struct Case {
    const char* name;
    std::string fail_on;
    int fail_at;
    bool refuse;
    std::string error;
  } cases[] = {
      {"the journal cannot be written", journal_in, 1, false, "rename " + Journal() + ".new " + Journal() + ": input/output error"},
      {"a preparation fails", "open " + (dir_ / "persist/l.conf.config_tmp"), 1, false,
       "open " + (dir_ / "persist/l.conf.config_tmp") + ": input/output error"},
      {"refused before the renames", "", 1, true, "refused"},
      {"the committed journal cannot be renamed into place", journal_in, 2, false,
       "rename " + Journal() + ".new " + Journal() + ": input/output error"},
      {"the committed journal's folder cannot be flushed", state_flush, 2, false,
       "sync " + (dir_ / "state") + ": input/output error"},
  };
  const auto before = Tree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk_.calls.clear();
    disk_.fail_on = c.fail_on;
    disk_.fail_at = c.fail_at;
    bool all_prepared = false;
    InstallContext context = Context();
    if (c.refuse) {
      context.before_renames = [&]() -> Status {
        all_prepared = PathExists(dir_ / "etc/new/key.config_tmp") && PathExists(dir_ / "etc/a.conf.config_tmp") &&
                       PathExists(dir_ / "persist/l.conf.config_tmp");
        return Fail("refused");
      };
    }
    std::vector<Step> steps = Steps();
    Status st = Install(steps, context);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(Tree(), before);
    EXPECT_FALSE(PathExists(Journal()));
    EXPECT_FALSE(PathExists(Journal() + ".new"));
    for (const std::string& call : disk_.calls) {
      EXPECT_FALSE(call.starts_with("run ")) << call;
      if (call.starts_with("rename ")) {
        EXPECT_EQ(call, journal_in);
      }
    }
    EXPECT_EQ(all_prepared, c.refuse);
    if (c.fail_on == journal_in && c.fail_at == 1) {
      EXPECT_EQ(disk_.First("mkdir " + (dir_ / "etc/new")), disk_.None()) << "made before the journal";
    }
  }
}

// A step failing among the renames ends the install there: what came before
// stays, the rest is not installed, and no journal is left to complete it.
TEST_F(InstallTest, AFailedCommandEndsTheInstallAndTheJournal) {
  fail_command_ = "first";
  std::vector<Step> steps = Steps();
  Status st = Install(steps, Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "command failed");
  EXPECT_EQ(ReadText(dir_ / "etc/a.conf"), "new a\n");
  EXPECT_EQ(ReadText(dir_ / "persist/l.conf"), "old l\n");
  EXPECT_FALSE(PathExists(dir_ / "persist/l.conf.config_tmp"));
  EXPECT_FALSE(PathExists(Journal()));
  // The journal went before the temporary file it named.
  EXPECT_LT(disk_.First("unlink " + Journal()), disk_.First("unlink " + (dir_ / "persist/l.conf.config_tmp")));
  EXPECT_EQ(disk_.First("run last"), disk_.None());
}

}  // namespace
}  // namespace zeq::staging
