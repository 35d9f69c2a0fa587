// The install journal on scratch paths: its text, and recovery from each
// state an interrupted install can leave.
#include "staging/journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/sandbox.h"
#include "utils/config/config.h"

namespace zeq::staging {
namespace {

using testing::PathExists;
using testing::ReadText;
using testing::ScratchDir;
using testing::WriteText;

JournalFile FileEntry(const std::string& target, std::string_view content) {
  return {target, target + ".config_tmp", Md5Hex(content)};
}

TEST(JournalText, FixedFormAndAnyByteRoundTrips) {
  Journal plain = {.committed = true,
                   .entries = {JournalFolder{"/etc/new"}, FileEntry("/etc/a b", "x"),
                               JournalCommand{{"systemctl", "restart", "x.service"}}}};
  EXPECT_EQ(EncodeJournal(plain),
            "zeq-cfg journal 1\n"
            "committed\n"
            "folder 8:/etc/new\n"
            "file 8:/etc/a b 19:/etc/a b.config_tmp " + Md5Hex("x") + "\n"
            "run 3 9:systemctl 7:restart 9:x.service\n"
            "end 3\n");
  // Line feeds, blanks, digits and colons in paths; an empty word; bytes
  // that are not UTF-8.
  for (bool committed : {false, true}) {
    Journal odd = {.committed = committed,
                   .entries = {
                       FileEntry("/etc/link\nfile 3:/x", "new"),
                       JournalFolder{"/etc/end 0\n"},
                       FileEntry("/etc/12:\xff\x01 end 1\n", ""),
                       JournalCommand{{"iniparse", "", "-v", "a\nb\r\\ 4:x"}},
                       FileEntry("/", "content"),
                   }};
    auto back = DecodeJournal(EncodeJournal(odd));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, odd);
  }
  auto none = DecodeJournal(EncodeJournal({}));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Journal{});
}

TEST(JournalText, WhatMakesNoSenseIsRefused) {
  const std::string md5 = Md5Hex("x");
  const std::string head = "zeq-cfg journal 1\ncommitted\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "not a journal of this version"},
      {"zeq-cfg journal 2\ncommitted\nend 0\n", "not a journal of this version"},
      {"zeq-cfg journal 1\nend 0\n", "neither preparing nor committed"},
      {"zeq-cfg journal 1\ncommit\nend 0\n", "neither preparing nor committed"},
      {head, "record 1: neither a folder, a file, a command nor the end"},
      {head + "end 0", "the end is damaged"},
      {head + "end 0\nextra", "the end is damaged"},
      {head + "end 1\n", "the end counts another number of records"},
      {head + "file 6:/etc/a 17:/etc/a.config_tmp " + md5 + "\n", "record 2: neither a folder, a file, a command nor the end"},
      {head + "file 6:/etc/a 17:/etc/b.config_tmp " + md5 + "\nend 1\n", "record 1: a temporary file is not its target's"},
      {head + "file 5:etc/a 16:etc/a.config_tmp " + md5 + "\nend 1\n", "record 1: a target is no absolute path"},
      {head + "file 6:/etc/a 17:/etc/a.config_tmp " + md5.substr(1) + "x\nend 1\n", "record 1: a digest is no MD5"},
      {head + "file 6:/etc/a 17:/etc/a.config_tmp " + md5.substr(0, 10) + "\nend 1\n", "record 1: a file record is cut short"},
      {head + "file 99:/etc/a 17:/etc/a.config_tmp " + md5 + "\nend 1\n", "record 1: a file record is cut short"},
      {head + "file 06:/etc/a 17:/etc/a.config_tmp " + md5 + "\nend 1\n", "record 1: a file record is cut short"},
      {head + "file 18446744073709551616:/etc/a\nend 1\n", "record 1: a file record is cut short"},
      {head + "folder 4:/etc\nfolder 3:etc\nend 2\n", "record 2: a folder is no absolute path"},
      {head + "folder 4:/etc end 1\n", "record 1: a folder record is cut short"},
      {head + "run 0\nend 1\n", "record 1: a command has no words"},
      {head + "run 2 4:true\nend 1\n", "record 1: a command is cut short"},
      {head + "run 1 0:\nend 1\n", "record 1: a command has no name"},
      {head + "run 1 4:true extra\nend 1\n", "record 1: a command is cut short"},
      {head + "run 1 5:tr" + std::string(1, '\0') + "ue\nend 1\n", "record 1: a word holds a NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Hex(c.text));
    auto got = DecodeJournal(c.text);
    EXPECT_EQ(got ? "decoded" : got.error().Text(), c.error);
  }
}

// Another process holds the lock of path's temporary file until the
// returned pid is killed.
pid_t HoldLock(const std::string& tmp) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(tmp.c_str(), O_RDWR);
    char ok = fd >= 0 && fdLock(fd) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 'n';
  (void)!::read(ready[0], &ok, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  if (ok != 'y') {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Three files of an install (the second through a link) and its commands,
// which log their runs; each file's state is set per case.
class Interrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(dir_ / "etc/a.conf", "old a\n");
    WriteText(dir_ / "persist/b.conf", "old b\n");
    ASSERT_EQ(::symlink((dir_ / "persist/b.conf").c_str(), (dir_ / "etc/b.conf").c_str()), 0);
    WriteText(dir_ / "etc/c.conf", "old c\n", 0600);
    WriteText(dir_ / "bin/log", "#!/bin/sh\necho \"$*\" >> '" + Log() + "'\n", 0755);
    WriteText(dir_ / "bin/fail", "#!/bin/sh\necho broken >&2\nexit 3\n", 0755);
    entries_ = {FileEntry(A(), "new a\n"), JournalCommand{{dir_ / "bin/log", "first"}},
                FileEntry(B(), "new b\n"), JournalCommand{{dir_ / "bin/fail", "x"}},
                JournalCommand{{dir_ / "bin/log", "second", ""}}, FileEntry(C(), "new c\n")};
  }
  std::string A() const { return dir_ / "etc/a.conf"; }
  std::string B() const { return dir_ / "persist/b.conf"; }  // after the link
  std::string C() const { return dir_ / "etc/c.conf"; }
  std::string State() const { return dir_ / "state"; }
  std::string Journal() const { return JournalPath(State(), "prog"); }
  std::string Log() const { return dir_ / "log"; }
  std::vector<std::string> Targets() const { return {A(), dir_ / "etc/b.conf", C()}; }

  // The new content, already renamed or still beside its target.
  void Prepared(const std::string& target, std::string_view content, bool renamed) const {
    WriteText(renamed ? target : target + ".config_tmp", content, 0600);
  }
  void WriteTheJournal(bool committed = true) const {
    ASSERT_TRUE(WriteJournal(RealDisk(), State(), "prog", {.committed = committed, .entries = entries_}));
  }
  void ExpectNew() const {
    EXPECT_EQ(ReadText(A()), "new a\n");
    EXPECT_EQ(ReadText(dir_ / "etc/b.conf"), "new b\n");
    EXPECT_EQ(ReadText(C()), "new c\n");
    for (const std::string& target : {A(), B(), C()}) EXPECT_FALSE(PathExists(target + ".config_tmp"));
  }

  ScratchDir dir_;
  std::vector<JournalEntry> entries_;
};

// Killed at each rename of the install, or during its commands: the new
// set whole, every command run again in order, the journal gone.
TEST_F(Interrupted, EveryStateOfTheRenamesIsCompleted) {
  const char* news[] = {"new a\n", "new b\n", "new c\n"};
  for (int renamed = 0; renamed <= 3; ++renamed) {
    SCOPED_TRACE(std::to_string(renamed) + " renamed");
    const std::string targets[] = {A(), B(), C()};
    for (int i = 0; i < 3; ++i) Prepared(targets[i], news[i], i < renamed);
    WriteTheJournal();
    ::unlink(Log().c_str());
    ::testing::internal::CaptureStderr();
    Status st = Recover("prog", Targets(), RealDisk(), State());
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st) << st.error().Text();
    ExpectNew();
    EXPECT_EQ(ReadText(Log()), "first\nsecond \n");
    EXPECT_NE(err.find(" ERROR recovery command failed journal=" + Journal()), std::string::npos) << err;
    EXPECT_NE(err.find("broken"), std::string::npos) << err;
    EXPECT_FALSE(PathExists(Journal()));
    // Done: a second recovery has nothing to do.
    ::unlink(Log().c_str());
    ASSERT_TRUE(Recover("prog", Targets(), RealDisk(), State()));
    EXPECT_FALSE(PathExists(Log()));
    for (const std::string& target : targets) WriteText(target, "old\n");
  }
}

// Stopped before its point of no return, an install is undone: what it
// prepared goes (unless another writer holds it now), its new folder goes
// once empty, no command runs; the old set stays.
TEST_F(Interrupted, APreparingJournalIsUndone) {
  ASSERT_EQ(::mkdir((dir_ / "etc/new").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ / "etc/kept").c_str(), 0755), 0);
  WriteText(dir_ / "etc/kept/other", "not the install's");
  entries_.insert(entries_.begin(), {JournalFolder{dir_ / "etc/new"}, JournalFolder{dir_ / "etc/kept"}});
  Prepared(A(), "new a\n", false);
  Prepared(B(), "part of new b", false);  // killed while it was written
  Prepared(C(), "new c\n", false);
  WriteTheJournal(false);
  pid_t holder = HoldLock(C() + ".config_tmp");
  ASSERT_GT(holder, 0);
  Status st = Recover("prog", {}, RealDisk(), State());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(PathExists(A() + ".config_tmp"));
  EXPECT_FALSE(PathExists(B() + ".config_tmp"));
  EXPECT_TRUE(PathExists(C() + ".config_tmp"));
  EXPECT_EQ(ReadText(A()), "old a\n");
  EXPECT_EQ(ReadText(B()), "old b\n");
  EXPECT_EQ(ReadText(C()), "old c\n");
  EXPECT_FALSE(PathExists(dir_ / "etc/new"));
  EXPECT_TRUE(PathExists(dir_ / "etc/kept/other"));
  EXPECT_FALSE(PathExists(Log()));
  EXPECT_FALSE(PathExists(Journal()));
}

// A journal that cannot be followed is an error naming it, and it stays
// for someone to look at.
TEST_F(Interrupted, AJournalThatMakesNoSenseStays) {
  Prepared(A(), "new a\n", false);
  Prepared(B(), "new b\n", false);
  Prepared(C(), "something else\n", false);  // neither the target nor beside it holds "new c"
  WriteTheJournal();
  Status st = Recover("prog", Targets(), RealDisk(), State());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "journal " + Journal() + ": " + C() +
                                   ": neither it nor its temporary file holds the new content");
  EXPECT_TRUE(PathExists(Journal()));
  EXPECT_FALSE(PathExists(Log()));  // no command before every file is whole

  WriteText(Journal(), "zeq-cfg journal 1\ncommitted\nfile 3", 0600);
  st = Recover("prog", Targets(), RealDisk(), State());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "journal " + Journal() + ": record 1: a file record is cut short");
  EXPECT_EQ(ReadText(C() + ".config_tmp"), "something else\n");

  ::unlink(Journal().c_str());
  ASSERT_EQ(::mkdir(Journal().c_str(), 0755), 0);
  st = Recover("prog", Targets(), RealDisk(), State());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find(Journal()), std::string::npos) << st.error().Text();
  EXPECT_EQ(ReadText(C() + ".config_tmp"), "something else\n");
}

// Stopped before its journal, an install left only temporary files; those
// no writer holds go, beside the file a link names too.
TEST_F(Interrupted, WithoutAJournalUnlockedLeftoversGo) {
  Prepared(A(), "new a\n", false);
  Prepared(B(), "new b\n", false);
  Prepared(C(), "new c\n", false);
  WriteText(Journal() + ".new", "zeq-cfg journal 1\n", 0600);
  pid_t holder = HoldLock(C() + ".config_tmp");
  ASSERT_GT(holder, 0);
  Status st = Recover("prog", Targets(), RealDisk(), State());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(PathExists(A() + ".config_tmp"));
  EXPECT_FALSE(PathExists(B() + ".config_tmp"));
  EXPECT_TRUE(PathExists(C() + ".config_tmp"));
  EXPECT_FALSE(PathExists(Journal() + ".new"));
  EXPECT_EQ(ReadText(A()), "old a\n");
  EXPECT_EQ(ReadText(B()), "old b\n");
  EXPECT_FALSE(PathExists(Log()));
}

// The recovery command's part: every journal in the folder, by its name.
TEST_F(Interrupted, RecoverAllTakesEveryJournal) {
  ASSERT_TRUE(RecoverAll(RealDisk(), State()));  // no folder: nothing to do
  Prepared(A(), "new a\n", false);
  Prepared(B(), "new b\n", true);
  Prepared(C(), "new c\n", false);
  entries_ = {FileEntry(A(), "new a\n"), JournalCommand{{dir_ / "bin/log", "one"}}};
  WriteTheJournal();
  staging::Journal other = {.committed = true,
                   .entries = {FileEntry(B(), "new b\n"), FileEntry(C(), "new c\n"),
                               JournalCommand{{dir_ / "bin/log", "two"}}}};
  ASSERT_TRUE(WriteJournal(RealDisk(), State(), "other", other));
  WriteText(State() + "/notes", "not a journal");
  ASSERT_TRUE(RecoverAll(RealDisk(), State()));
  ExpectNew();
  EXPECT_EQ(ReadText(Log()), "two\none\n");  // by name: "other" first
  EXPECT_FALSE(PathExists(Journal()));
  EXPECT_FALSE(PathExists(JournalPath(State(), "other")));
  EXPECT_TRUE(PathExists(State() + "/notes"));

  WriteText(JournalPath(State(), "bad"), "garbage", 0600);
  Status st = RecoverAll(RealDisk(), State());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "journal " + JournalPath(State(), "bad") + ": not a journal of this version");
}

// The journal is root's alone, in a folder made for it.
TEST(JournalFileTest, WrittenWholeInAFolderOfItsOwn) {
  ScratchDir dir;
  const std::string state = dir / "lib/zeq-cfg";
  ::mkdir((dir / "lib").c_str(), 0755);
  testing::ScopedUmask mask(077);
  Journal entries = {.committed = false, .entries = {FileEntry("/etc/x", "y")}};
  ASSERT_TRUE(WriteJournal(RealDisk(), state, "prog", entries));
  EXPECT_EQ(testing::ModeOf(state), 0755u);
  EXPECT_EQ(testing::ModeOf(state + "/prog.journal"), 0600u);
  EXPECT_EQ(ReadText(state + "/prog.journal"), EncodeJournal(entries));
  EXPECT_FALSE(PathExists(state + "/prog.journal.new"));
  ASSERT_TRUE(RemoveJournal(RealDisk(), state, "prog"));
  EXPECT_FALSE(PathExists(state + "/prog.journal"));
}

}  // namespace
}  // namespace zeq::staging
