// The staging area, the checker runner and a staged run, on scratch paths.
// They mount and make namespaces, so they run as root, as the suite does.
#include "staging/staging.h"

#include <fcntl.h>
#include <glob.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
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
    if (!area) return "enter: " + area.error().error.Text();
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
  ScratchDir dir, view;
  WriteText(dir / "accept", "#!/bin/sh\necho chatter\necho fine >&2\n", 0755);
  WriteText(dir / "reject", "#!/bin/sh\necho \"bad line 3 in $1\" >&2\nexit 1\n", 0755);
  WriteText(dir / "env", "#!/bin/sh\nenv >&2\nread x && exit 1\nexit 0\n", 0755);
  WriteText(dir / "no-interpreter", "#!/nonexistent/sh\nexit 0\n", 0755);

  Verdict accepted = RunChecker({dir / "accept"}, view.Path());
  EXPECT_EQ(accepted.kind, Verdict::Kind::kAccepted);
  EXPECT_EQ(accepted.err, "fine\n");  // standard output is not kept
  Verdict rejected = RunChecker({dir / "reject", "/etc/x.conf"}, view.Path());
  EXPECT_EQ(rejected.kind, Verdict::Kind::kRejected);
  EXPECT_EQ(rejected.err, "bad line 3 in /etc/x.conf\n");
  // A fixed environment, and standard input at its end at once.
  Verdict env = RunChecker({dir / "env"}, view.Path());
  EXPECT_EQ(env.kind, Verdict::Kind::kAccepted);
  EXPECT_EQ(env.err.find("HOME="), std::string::npos) << env.err;
  EXPECT_NE(env.err.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), std::string::npos) << env.err;
  // A checker that cannot be started judges nothing.
  Verdict unstarted = RunChecker({dir / "no-interpreter"}, view.Path());
  EXPECT_EQ(unstarted.kind, Verdict::Kind::kNotRun);
  EXPECT_EQ(unstarted.err, "fork/exec " + dir / "no-interpreter" + ": no such file or directory");
  // Nor one whose private view cannot be made: that fails, as no verdict.
  Verdict no_view = RunChecker({dir / "accept"}, dir / "missing");
  EXPECT_EQ(no_view.kind, Verdict::Kind::kFailed);
  EXPECT_EQ(no_view.err, "mount tmpfs " + dir / "missing" + ": no such file or directory");
}

// What a checker prints reaches the program's standard error: control
// characters but line feed and tab are escaped, and a message beyond the
// cap keeps its start and says it was cut.
TEST(RunChecker, MessagesAreEscapedAndCapped) {
  if (!CanUseNamespaces()) return;
  ScratchDir dir, view;
  const std::string cut = "[cut: the checker wrote more than 64 KiB]\n";
  const std::string big(kMaxMessage, 'a');
  struct Case {
    const char* printf_format;  // printf's own escapes
    std::string want;
  } cases[] = {
      {"\\033[31mred\\033[0m bell\\007", "\\x1b[31mred\\x1b[0m bell\\x07"},
      {"tab\\tkept\\nline\\n", "tab\tkept\nline\n"},
      {"cr\\r\\n", "cr\\x0d\n"},
      {"nul\\000 del\\177 us\\037 sp\\040", "nul\\x00 del\\x7f us\\x1f sp "},
      {"caf\\303\\251 back\\\\slash", "caf\xc3\xa9 back\\slash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printf_format);
    WriteText(dir / "say", std::string("#!/bin/bash\nprintf '") + c.printf_format + "' >&2\nexit 1\n",
              0755);
    Verdict said = RunChecker({dir / "say"}, view.Path());
    EXPECT_EQ(said.kind, Verdict::Kind::kRejected);
    EXPECT_EQ(said.err, c.want);
  }
  // At the cap exactly nothing is cut; one byte more is, after the start.
  for (size_t extra : {size_t{0}, size_t{1}, size_t{100000}}) {
    SCOPED_TRACE(extra);
    WriteText(dir / "say",
              "#!/bin/bash\nhead -c " + std::to_string(kMaxMessage + extra) +
                  " /dev/zero | tr '\\0' a >&2\nexit 1\n",
              0755);
    Verdict said = RunChecker({dir / "say"}, view.Path());
    EXPECT_EQ(said.kind, Verdict::Kind::kRejected);
    EXPECT_TRUE(said.err == (extra == 0 ? big : big + "\n" + cut)) << said.err.size();
  }
}

// A process as /proc/PID/stat shows it, and whether it has ended since:
// gone, a zombie, or its number taken by a process started later. /proc is
// the host's, even in the checker's PID namespace.
struct Recorded {
  long pid = 0;
  unsigned long long start = 0;
};

std::optional<Recorded> ReadRecord(const std::string& path) {
  if (!PathExists(path)) return std::nullopt;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  size_t paren = line.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(paren + 2));
  std::string field;
  for (int i = 3; i < 22 && rest >> field;) ++i;  // state .. field 21
  Recorded r{.pid = std::atol(line.c_str())};
  if (!(rest >> r.start) || r.pid <= 0) return std::nullopt;
  return r;
}

bool Ended(const Recorded& r) {
  std::string stat = "/proc/" + std::to_string(r.pid) + "/stat";
  auto now = ReadRecord(stat);
  if (!now || now->start != r.start) return true;
  std::string line = ReadText(stat);
  return line[line.rfind(')') + 2] == 'Z';
}

bool EndWithin(const std::vector<Recorded>& processes, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool all = true;
    for (const Recorded& r : processes) all = all && Ended(r);
    if (all) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    usleep(20000);
  }
}

// A checker that overstays is killed with what it started, even a process
// that left its session and closed its standard error. The stand-in and
// its grandchild record themselves; the test looks at those two only.
TEST(RunChecker, OverstayingCheckerIsKilledWithEverythingItStarted) {
  if (!CanUseNamespaces()) return;
  ScratchDir dir, view;
  // Records go to /dev/shm: the checker's /tmp is its own.
  const std::string records = "/dev/shm/zeq-test-overstay-" + std::to_string(::getpid());
  WriteText(dir / "hang",
            "#!/bin/bash\nsetsid bash -c 'read -r s < /proc/self/stat; echo \"$s\" > " + records +
                ".child; exec sleep 300' 2>/dev/null </dev/null >/dev/null &\n"
                "read -r s < /proc/self/stat; echo \"$s\" > " + records + ".checker\n"
                "sleep 300\n",
            0755);
  // Long enough for both records on a loaded machine.
  constexpr auto kTime = std::chrono::seconds(5);
  auto start = std::chrono::steady_clock::now();
  Verdict verdict = RunChecker({dir / "hang"}, view.Path(), kTime);
  EXPECT_EQ(verdict.kind, Verdict::Kind::kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTime + std::chrono::seconds(5));
  auto checker = ReadRecord(records + ".checker");
  auto child = ReadRecord(records + ".child");
  ::unlink((records + ".checker").c_str());
  ::unlink((records + ".child").c_str());
  ASSERT_TRUE(checker && child) << "the stand-in did not record itself in time";
  EXPECT_TRUE(EndWithin({*checker, *child}, std::chrono::seconds(5)));
  for (const Recorded& r : {*checker, *child}) {
    if (!Ended(r)) ::kill(static_cast<pid_t>(r.pid), SIGKILL);
  }
}

// What a checker writes in /run, /var and /tmp, and in a folder mounted
// below them, stays in its own view: the live folders never show it. The
// stand-in accepts only when every write succeeded, into a view of its own
// each time.
TEST(RunChecker, SideFilesStayInTheCheckersView) {
  if (!CanUseNamespaces()) return;
  ScratchDir dir, view, mounted;
  const std::string probe = "zeq-side-probe-" + std::to_string(::getpid());
  const std::vector<std::string> paths = {"/run/" + probe, "/var/tmp/" + probe + "/temp/file",
                                          "/tmp/" + probe, dir / "mnt/file"};
  std::string script = "#!/bin/bash\nset -e\n";
  for (const std::string& path : paths) {
    script += "[ ! -e '" + path + "' ]\nmkdir -p \"$(dirname '" + path + "')\"\necho x > '" +
              path + "'\n";
  }
  WriteText(dir / "write", script, 0755);
  std::string outcome = InChild([&]() -> std::string {
    // A folder mounted below /tmp, as /var/log may be below /var.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mkdir((dir / "mnt").c_str(), 0755) != 0 ||
        ::mount(mounted.Path().c_str(), (dir / "mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return "cannot mount the probe folder";
    }
    std::string seen;
    for (int run = 0; run < 2; ++run) {
      Verdict verdict = RunChecker({dir / "write"}, view.Path());
      if (verdict.kind != Verdict::Kind::kAccepted) return "refused: " + verdict.err;
      for (const std::string& path : paths) {
        if (PathExists(path)) seen += path + " ";
      }
    }
    return seen;
  });
  EXPECT_EQ(outcome, "");
  for (const std::string& path : paths) {
    EXPECT_FALSE(PathExists(path)) << path;
  }
  std::filesystem::remove_all("/var/tmp/" + probe);
  ::unlink(("/run/" + probe).c_str());
  ::unlink(("/tmp/" + probe).c_str());
  EXPECT_TRUE(std::filesystem::is_empty(mounted.Path()));
}

// A folder mounted below a side folder that no overlay can cover (here an
// overlay on an overlay: one more would stack too deep) is read-only in the
// checker's view instead: the check runs, and nothing lands there.
TEST(RunChecker, FolderNoOverlayCanCoverIsReadOnlyForTheChecker) {
  if (!CanUseNamespaces()) return;
  ScratchDir dir, view;
  for (const char* sub : {"low", "up1", "work1", "mid", "up2", "work2", "deep"}) {
    ASSERT_EQ(::mkdir((dir / sub).c_str(), 0755), 0);
  }
  WriteText(dir / "try", "#!/bin/bash\n{ echo x > '" + dir / "deep/file" + "'; } 2>/dev/null && exit 1\n"
            "exit 0\n", 0755);
  std::string outcome = InChild([&]() -> std::string {
    std::string mid = "lowerdir=" + dir / "low" + ",upperdir=" + dir / "up1" + ",workdir=" + dir / "work1";
    std::string deep = "lowerdir=" + dir / "mid" + ",upperdir=" + dir / "up2" + ",workdir=" + dir / "work2";
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("overlay", (dir / "mid").c_str(), "overlay", 0, mid.c_str()) != 0 ||
        ::mount("overlay", (dir / "deep").c_str(), "overlay", 0, deep.c_str()) != 0) {
      return "cannot mount the stacked overlays";
    }
    Verdict verdict = RunChecker({dir / "try"}, view.Path());
    return verdict.kind == Verdict::Kind::kAccepted ? "accepted" : "not accepted: " + verdict.err;
  });
  EXPECT_EQ(outcome, "accepted");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "up2"));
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
