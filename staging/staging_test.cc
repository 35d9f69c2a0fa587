// The staging area, the checker runner and a staged run, on scratch paths.
// They mount and make namespaces, so they run as root, as the suite does.
#include "staging/staging.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "staging/area.h"
#include "staging/checker.h"
#include "testing/faults.h"
#include "testing/sandbox.h"
#include "utils/config/config.h"
#include "utils/effects.h"

namespace zeq::staging {
namespace {

using testing::CanUseNamespaces;
using testing::InChild;
using testing::ModeOf;
using testing::PathExists;
using testing::ReadText;
using testing::ScratchDir;
using testing::WriteText;

std::vector<std::string> StagingRoots() {
  glob_t found;
  std::vector<std::string> roots;
  if (::glob("/run/zeq-cfg.*", 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) roots.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  return roots;
}

// Whether name is in the live folder: dir_fd was opened before the area,
// so it sees the folder itself, not the overlay on it.
bool LiveHas(int dir_fd, const char* name) {
  struct stat st;
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

TEST(StagingArea, WritesLandOnlyInTheAreaAndAreCollected) {
  if (!CanUseNamespaces()) return;
  ScratchDir dir;
  WriteText(dir / "old.conf", "old\n", 0640);
  WriteText(dir / "persist/real.conf", "real\n");
  ASSERT_EQ(::symlink("persist/real.conf", (dir / "link.conf").c_str()), 0);
  // A link in a folder of its own to a file in another: sed -i replaces
  // the link itself.
  ScratchDir links, other;
  WriteText(other / "rules.conf", "rules\n");
  ASSERT_EQ(::symlink((other / "rules.conf").c_str(), (links / "rules.conf").c_str()), 0);
  auto roots_before = StagingRoots();
  // In a child: the area changes the process's namespace.
  std::string outcome = InChild([&]() -> std::string {
    int live = ::open(dir.Path().c_str(), O_PATH | O_DIRECTORY);
    auto area = Area::Enter({dir / "old.conf", dir / "new.conf", dir / "link.conf",
                             dir / "sub/deeper/x.conf", links / "rules.conf"});
    if (!area) return "enter: " + area.error().Text();
    auto sed = testing::RunArgv({"/bin/sed", "-i", "s/rules/edited/", links / "rules.conf"});
    if (sed.status != 0) return "sed: " + sed.err;
    for (auto [path, text] : {std::pair{dir / "old.conf", "changed\n"},
                              {dir / "new.conf", "fresh\n"}, {dir / "link.conf", "via link\n"}}) {
      if (Status st = WriteFile(path, text, 0644); !st) return st.error().Text();
    }
    if (LiveHas(live, "new.conf")) return "the live folder shows a staged file";
    if (ReadText(dir / "new.conf") != "fresh\n") return "the run does not see its own file";
    auto got = area->Collect();
    if (!got) return got.error().Text();
    // Each covered folder in turn; the scratch folders' order is random.
    std::set<std::string> listed;
    for (const Candidate& c : *got) {
      std::string path = c.path.starts_with(dir.Path()) ? c.path.substr(dir.Path().size())
                                                        : "links:" + c.path.substr(links.Path().size());
      listed.insert(path + (c.is_dir ? "/" : "=" + c.content));
    }
    if (Status left = area->Leave(); !left) return left.error().Text();
    std::string joined;
    for (const std::string& entry : listed) joined += entry;
    return joined;
  });
  EXPECT_EQ(outcome,
            "/new.conf=fresh\n/old.conf=changed\n/persist/"
            "/persist/real.conf=via link\nlinks:/rules.conf=edited\n");
  struct stat st;
  EXPECT_EQ(::lstat((links / "rules.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the live link was replaced";
  EXPECT_EQ(ReadText(other / "rules.conf"), "rules\n");
  EXPECT_EQ(ReadText(dir / "old.conf"), "old\n");
  EXPECT_EQ(ReadText(dir / "persist/real.conf"), "real\n");
  EXPECT_FALSE(PathExists(dir / "new.conf"));
  EXPECT_EQ(StagingRoots(), roots_before);
}

TEST(RunChecker, VerdictsAndMessages) {
  if (!CanUseNamespaces()) return;
  ScratchDir dir;
  WriteText(dir / "accept", "#!/bin/sh\necho chatter\necho fine >&2\n", 0755);
  WriteText(dir / "reject", "#!/bin/sh\necho \"bad line 3 in $1\" >&2\nexit 1\n", 0755);
  WriteText(dir / "env", "#!/bin/sh\nenv >&2\nread x && exit 1\nexit 0\n", 0755);
  WriteText(dir / "plain", "#!/bin/sh\nexit 0\n", 0644);

  Verdict accepted = RunChecker({dir / "accept"});
  EXPECT_EQ(accepted.kind, Verdict::Kind::kAccepted);
  EXPECT_EQ(accepted.err, "fine\n");  // standard output is not kept
  Verdict rejected = RunChecker({dir / "reject", "/etc/x.conf"});
  EXPECT_EQ(rejected.kind, Verdict::Kind::kRejected);
  EXPECT_EQ(rejected.err, "bad line 3 in /etc/x.conf\n");
  // A fixed environment, and standard input at its end at once.
  Verdict env = RunChecker({dir / "env"});
  EXPECT_EQ(env.kind, Verdict::Kind::kAccepted);
  EXPECT_EQ(env.err.find("HOME="), std::string::npos) << env.err;
  EXPECT_NE(env.err.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), std::string::npos) << env.err;

  EXPECT_TRUE(IsExecutableFile(dir / "accept"));
  EXPECT_FALSE(IsExecutableFile(dir / "plain"));
  EXPECT_FALSE(IsExecutableFile(dir / "missing"));
  EXPECT_FALSE(IsExecutableFile(dir.Path()));
}

// A checker that overstays is killed with what it started, even a process
// that left its group and closed its standard error.
TEST(RunChecker, OverstayingCheckerIsKilledWithEverythingItStarted) {
  if (!CanUseNamespaces()) return;
  ScratchDir dir;
  WriteText(dir / "hang",
            "#!/bin/bash\nsetsid sleep 300 2>/dev/null </dev/null >/dev/null &\n"
            "echo $! > '" + dir / "child" + "'\nsleep 300\n",
            0755);
  auto start = std::chrono::steady_clock::now();
  Verdict verdict = RunChecker({dir / "hang"}, std::chrono::milliseconds(500));
  EXPECT_EQ(verdict.kind, Verdict::Kind::kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(PathExists(dir / "child"));
  // The pid file holds the child's number in the checker's own namespace;
  // no sleep 300 of its may be left anywhere.
  usleep(100000);
  auto run = testing::RunArgv({"/usr/bin/pgrep", "-f", "^sleep 300$"});
  EXPECT_NE(run.status, 0) << "left running: " << run.out;
}

// The staged run's order and its all-or-nothing install, without a checker.
TEST(StagedRun, FailedRunChangesNothingAndEffectsWaitForTheFiles) {
  if (!CanUseNamespaces()) return;
  ScratchDir dir;
  WriteText(dir / "a.conf", "a\n");
  WriteText(dir / "b.conf", "b\n");
  Plan plan{.targets = {dir / "a.conf", dir / "b.conf"}};
  std::string outcome = InChild([&]() -> std::string {
    // The install's journal goes to /var/lib/zeq-cfg: a private one here.
    if (!testing::PrivateMounts() || !testing::MountTmpfs("/var/lib", 1024)) return "no private /var/lib";
    std::string log;
    auto run = [&](bool fail) {
      return [&, fail]() -> Status {
        if (Status st = WriteFile(dir / "a.conf", "A\n", 0644); !st) return st;
        (void)RunEffect({.words = {"late"}, .act = [&] { log += "late@" + ReadText(dir / "b.conf"); return Status{}; }});
        (void)RunEffect({.words = {"early"}, .order = EffectOrder::kInRunOrder,
                         .act = [&] { log += "early@" + ReadText(dir / "a.conf") + ReadText(dir / "b.conf"); return Status{}; }});
        if (fail) return Fail("second step failed");
        return WriteFile(dir / "b.conf", "B\n", 0644);
      };
    };
    Status failed = staging::Run(plan, {}, run(true));
    if (failed || ReadText(dir / "a.conf") != "a\n" || !log.empty()) return "failed run changed something";
    if (Status st = staging::Run(plan, {}, run(false)); !st) return st.error().Text();
    return log;
  });
  // "early" ran after a.conf, written before it, and before b.conf.
  EXPECT_EQ(outcome, "early@A\nb\nlate@B\n");
  EXPECT_EQ(ReadText(dir / "b.conf"), "B\n");
}

}  // namespace
}  // namespace zeq::staging
