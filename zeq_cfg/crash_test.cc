// Installs killed half-way, then recovered. The multi-file programs run as
// built over the sample appliance of demo/etc and are killed (SIGKILL) at
// each rename of their run, by strace's system-call injection, and at
// random moments. After the program's next start, or after
// zeq_cfg_recover, their files are the whole old set or the whole new set
// every time: the new one exactly when the install had written its
// journal, and nothing is left beside them.
//
// The runs here get a /var/lib of their own that lasts from run to run, as
// the journals must; the sandbox's lasts one run. The daemons' checkers are
// skipped (--no-check): they run before any install, which is what is
// tried here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "staging/journal.h"
#include "testing/sandbox.h"

namespace zeq {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

constexpr char kSampleEtc[] = ZEQ_SOURCE_DIR "/demo/etc";
// What the C library and the loader read from /etc: not the programs' files.
const std::set<std::string> kLibraryFiles = {"passwd", "group", "nsswitch.conf", "localtime",
                                             "ld.so.cache"};
constexpr char kSettingsDir[] = "xol/";

struct ProgramCase {
  const char* program;
  const char* settings;  // under /etc/xol/config
  const char* command;   // the stub an install runs, "" when none
  // Files the program makes once, when missing, before its staged run (the
  // key pair): made by a first run, they are part of both sets.
  const char* made_once = "";
};

const ProgramCase kPrograms[] = {
    {"zeq_nginx_cfg", "routine.json", "iniparse"},
    {"zeq_ftp_cfg", "ftp.json", "systemctl", "base/"},
    {"zeq_rsync_cfg", "rsync.json", ""},
    {"zeq_samba_cfg", "smb.json", ""},
};

// Under /etc: each regular file as "<mode>:<content>", each link as
// "-> <target>"; the settings and the library's files left out.
using FileSet = std::map<std::string, std::string>;

enum class Recovery { kNextStart, kCommand };

// A scratch appliance: the sample's /etc, a lasting /var/lib, stubs for
// systemctl and iniparse that log their calls, first on PATH.
class Appliance {
 public:
  Appliance() {
    fs::copy(kSampleEtc, Etc(), fs::copy_options::recursive);
    for (const std::string& name : kLibraryFiles) {
      std::error_code ec;
      fs::copy("/etc/" + name, Etc() + name, fs::copy_options::copy_symlinks, ec);
    }
    fs::create_directories(root_ / "var");
    for (const char* stub : {"systemctl", "iniparse"}) {
      testing::WriteText(root_ / ("bin/" + std::string(stub)),
                         "#!/bin/sh\necho \"$*\" >> '" + root_ / ("calls." + std::string(stub)) + "'\n", 0755);
    }
  }

  std::string Etc() const { return root_ / "etc/"; }
  std::string Journal(std::string_view program) const {
    return staging::JournalPath(root_ / "var/zeq-cfg", program);
  }

  // The program in a private mount namespace over this appliance, under
  // prefix (strace) in the program's own cleared environment. /run is
  // private too, so a killed run's staging folder stays off the host.
  std::vector<std::string> Argv(std::string_view program, std::vector<std::string> args,
                                const std::vector<std::string>& prefix = {}) const {
    std::vector<std::string> argv = {
        "/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/bash", "-c",
        "set -e\nmount --rbind \"$1\" /etc\nmount --bind \"$2\" /var/lib\n"
        "mount -t tmpfs -o mode=0755 tmpfs /run\nshift 2\nexec \"$@\"\n",
        "crash", root_ / "etc", root_ / "var"};
    argv.insert(argv.end(), {"/usr/bin/env", "-i", "PATH=" + (root_ / "bin") + ":/usr/sbin:/usr/bin:/sbin:/bin"});
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back(testing::BuiltProgram(program));
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Starts the program with /dev/null for its standard streams.
  pid_t Start(std::string_view program, std::vector<std::string> args) const {
    std::vector<std::string> argv = Argv(program, std::move(args));
    std::vector<char*> raw;
    for (std::string& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* env[] = {path.data(), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      for (int fd : {0, 1, 2}) ::dup2(null, fd);
      ::execve(raw[0], raw.data(), env);
      ::_exit(127);
    }
    return pid;
  }
  RunResult Run(std::string_view program, std::vector<std::string> args = {},
                const std::vector<std::string>& prefix = {}) const {
    return testing::RunArgv(Argv(program, std::move(args), prefix));
  }

  // The files under /etc, as a FileSet.
  FileSet Files() const {
    FileSet set;
    for (const auto& item : fs::recursive_directory_iterator(Etc())) {
      std::string rel = item.path().string().substr(Etc().size());
      if (kLibraryFiles.contains(rel) || rel.starts_with(kSettingsDir)) continue;
      if (item.is_symlink()) {
        set[rel] = "-> " + fs::read_symlink(item.path()).string();
      } else if (item.is_regular_file()) {
        auto mode = static_cast<unsigned>(fs::status(item.path()).permissions());
        set[rel] = std::to_string(mode) + ":" + testing::ReadText(item.path());
      }
    }
    return set;
  }

  // /etc back to set, no journal, no stub calls.
  void Restore(const FileSet& set) const {
    for (const auto& item : fs::directory_iterator(Etc())) {
      std::string name = item.path().filename().string();
      if (!kLibraryFiles.contains(name) && name + "/" != kSettingsDir) fs::remove_all(item.path());
    }
    for (const auto& [rel, entry] : set) {
      fs::create_directories(fs::path(Etc() + rel).parent_path());
      if (entry.starts_with("-> ")) {
        fs::create_symlink(entry.substr(3), Etc() + rel);
        continue;
      }
      size_t colon = entry.find(':');
      testing::WriteText(Etc() + rel, entry.substr(colon + 1), static_cast<mode_t>(std::stoul(entry.substr(0, colon))));
    }
    fs::remove_all(root_ / "var/zeq-cfg");
    for (const char* stub : {"systemctl", "iniparse"}) fs::remove(root_ / ("calls." + std::string(stub)));
  }

  size_t Calls(const std::string& stub) const {
    std::string path = root_ / ("calls." + stub);
    if (!testing::PathExists(path)) return 0;
    std::string text = testing::ReadText(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // The next start of the program, on a settings document it refuses: it
  // recovers first, and then changes nothing.
  void NextStart(const ProgramCase& c) const {
    const std::string settings = Etc() + "xol/config/" + c.settings;
    const std::string kept = testing::ReadText(settings);
    testing::WriteText(settings, "{");
    RunResult run = Run(c.program, {"--no-check"});
    testing::WriteText(settings, kept);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err.find("recover"), std::string::npos) << run.err;
  }
  void RecoverCommand() const {
    RunResult run = Run("zeq_cfg_recover");
    EXPECT_EQ(run.status, 0) << run.err;
  }

 private:
  testing::ScratchDir root_;
};

struct Sets {
  FileSet old_set, new_set;
};

// The set before and after a whole run. Files made once are made by a first
// run and are part of both.
Sets MakeSets(const Appliance& box, const ProgramCase& c) {
  FileSet before = box.Files();
  RunResult first = box.Run(c.program, {"--no-check"});
  EXPECT_EQ(first.status, 0) << first.err;
  FileSet made = box.Files();
  if (*c.made_once != '\0') {
    for (const auto& [rel, entry] : made) {
      if (rel.starts_with(c.made_once)) before[rel] = entry;
    }
  }
  box.Restore(before);
  RunResult run = box.Run(c.program, {"--no-check"});
  EXPECT_EQ(run.status, 0) << run.err;
  Sets sets{before, box.Files()};
  EXPECT_NE(sets.old_set, sets.new_set) << "the run changes nothing";
  box.Restore(before);
  return sets;
}

std::vector<std::string> KillAtRename(int n) {
  const std::string renames = "rename,renameat,renameat2";
  // A sanitized build's leak check cannot run under a tracer and fails the
  // run at its exit; the leak check has the rest of the suite for that.
  return {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0",
          "-e", "trace=" + renames,
          "-e", "inject=" + renames + ":signal=KILL:when=" + std::to_string(n)};
}

// What a killed run left in its journal: nothing, an install preparing, or
// one committed, with the number of files it installs.
struct Left {
  bool journal = false;
  bool committed = false;
  size_t files = 0;
};

Left JournalLeft(const Appliance& box, std::string_view program) {
  const std::string path = box.Journal(program);
  if (!testing::PathExists(path)) return {};
  auto read = staging::DecodeJournal(testing::ReadText(path));
  EXPECT_TRUE(read) << read.error().Text();
  if (!read) return {.journal = true};
  auto files = std::count_if(read->entries.begin(), read->entries.end(),
                             [](const auto& e) { return std::holds_alternative<staging::JournalFile>(e); });
  return {.journal = true, .committed = read->committed, .files = static_cast<size_t>(files)};
}

// The paths where got is neither the old set nor the new one, for a short
// failure message.
std::string Mixed(const FileSet& got, const Sets& sets) {
  std::set<std::string> paths;
  for (const FileSet* set : {&got, &sets.old_set, &sets.new_set}) {
    for (const auto& [rel, entry] : *set) paths.insert(rel);
  }
  std::string text;
  for (const std::string& rel : paths) {
    auto at = [&](const FileSet& set) { return set.contains(rel) ? set.at(rel) : "<none>"; };
    if (at(got) == at(sets.old_set) && at(got) == at(sets.new_set)) continue;
    text += " " + rel + (at(got) == at(sets.old_set) ? " (old)" : at(got) == at(sets.new_set) ? " (new)" : " (neither)");
  }
  return text;
}

// The set a recovery must leave after a kill that left `left`: the new set
// once the install committed, the old one while it was preparing, and
// either whole set without a journal (killed before the install began, or
// after it ended: a sanitized build renames more on its way out).
void ExpectWholeSet(const Left& left, const FileSet& now, const Sets& sets) {
  if (left.committed) {
    EXPECT_TRUE(now == sets.new_set) << "not the new set:" << Mixed(now, sets);
  } else if (left.journal) {
    EXPECT_TRUE(now == sets.old_set) << "not the old set:" << Mixed(now, sets);
  } else {
    EXPECT_TRUE(now == sets.old_set || now == sets.new_set) << "mixed:" << Mixed(now, sets);
  }
}

// Every rename the program makes (those of the staged run included) is in
// turn the one it is killed at, until a run ends whole.
TEST(CrashAtEveryRename, TheNextStartOrTheRecoveryCommandLeavesAWholeSet) {
  if (!testing::CanUseNamespaces()) return;
  constexpr int kMostRenames = 60;
  for (const ProgramCase& c : kPrograms) {
    SCOPED_TRACE(c.program);
    Appliance box;
    const Sets sets = MakeSets(box, c);
    size_t install_kills = 0, install_files = 0;
    bool ended = false;
    for (int n = 1; !ended && n <= kMostRenames; ++n) {
      for (Recovery how : {Recovery::kNextStart, Recovery::kCommand}) {
        SCOPED_TRACE("killed at rename " + std::to_string(n) +
                     (how == Recovery::kNextStart ? ", the next start recovers" : ", zeq_cfg_recover recovers"));
        box.Restore(sets.old_set);
        RunResult killed = box.Run(c.program, {"--no-check"}, KillAtRename(n));
        if (killed.status == 0) {
          ended = true;
          break;
        }
        const Left left = JournalLeft(box, c.program);
        if (left.committed && how == Recovery::kCommand) {
          ++install_kills;
          install_files = left.files;
        }
        how == Recovery::kNextStart ? box.NextStart(c) : box.RecoverCommand();
        const FileSet now = box.Files();
        ExpectWholeSet(left, now, sets);
        EXPECT_FALSE(testing::PathExists(box.Journal(c.program)));
        if (left.committed && *c.command != '\0') {
          EXPECT_GT(box.Calls(c.command), 0u) << "commands run again";
        }
      }
    }
    EXPECT_TRUE(ended) << "no run ended within " << kMostRenames << " renames";
    // Each rename of the install was one of the kills.
    EXPECT_GE(install_files, 2u);
    EXPECT_EQ(install_kills, install_files);
  }
}

// How long a whole run takes: the middle of three.
std::chrono::microseconds WholeRun(const Appliance& box, const ProgramCase& c, const FileSet& old_set) {
  std::vector<std::chrono::microseconds> took;
  for (int i = 0; i < 3; ++i) {
    box.Restore(old_set);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(box.Run(c.program, {"--no-check"}).status, 0);
    took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
  }
  std::sort(took.begin(), took.end());
  return took[1];
}

// Killed at a random moment of a run, then recovered by the next start or
// by the recovery command, in turn.
TEST(CrashAtRandom, EveryKillIsRecoveredToAWholeSet) {
  if (!testing::CanUseNamespaces()) return;
  constexpr int kKillsPerProgram = 30;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int kills = 0, in_install = 0, committed = 0;
  for (const ProgramCase& c : kPrograms) {
    SCOPED_TRACE(c.program);
    Appliance box;
    const Sets sets = MakeSets(box, c);
    // A little past the whole run, so that some runs end before their kill.
    std::uniform_int_distribution<long> delay(0, WholeRun(box, c, sets.old_set).count() * 11 / 10);
    for (int i = 0; i < kKillsPerProgram; ++i) {
      box.Restore(sets.old_set);
      pid_t pid = box.Start(c.program, {"--no-check"});
      ASSERT_GT(pid, 0);
      const long wait = delay(random);
      SCOPED_TRACE("killed after " + std::to_string(wait) + " us");
      struct timespec pause = {wait / 1000000, (wait % 1000000) * 1000};
      while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ++kills;
      const Left left = JournalLeft(box, c.program);
      in_install += left.journal ? 1 : 0;
      committed += left.committed ? 1 : 0;
      i % 2 == 0 ? box.NextStart(c) : box.RecoverCommand();
      const FileSet now = box.Files();
      ExpectWholeSet(left, now, sets);
      EXPECT_FALSE(testing::PathExists(box.Journal(c.program)));
    }
  }
  EXPECT_GE(kills, 100);
  std::printf("%d kills, %d of them during an install, %d after its commit\n", kills, in_install, committed);
}

}  // namespace
}  // namespace zeq
