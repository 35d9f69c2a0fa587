// Test fixtures shared by every test file: a scratch directory that removes
// itself, small file helpers, and the Sandbox that runs a built program
// unchanged in a private mount and UTS namespace, with a scratch directory
// bound over /etc and /var/lib/dbus, a private /run and recording stubs
// first on PATH.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeq::testing {

// A fresh directory under /tmp, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Writes content to path, creating parent directories; sets mode exactly.
void WriteText(const std::string& path, std::string_view content, mode_t mode = 0644);
// The file's content; fails the running test when it cannot be read.
std::string ReadText(const std::string& path);
bool PathExists(const std::string& path);
// Bytes as lower-case hexadecimal digits.
std::string Hex(std::string_view bytes);
mode_t ModeOf(const std::string& path);  // permission bits, & 07777

// Sets the process's file-creation mask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// A file's bytes, inode and modification time, aged first so that any
// rewrite shows, even within the clock's resolution.
class FileSnapshot {
 public:
  explicit FileSnapshot(const std::string& path);
  bool Unchanged() const;

 private:
  std::string path_;
  std::string content_;
  struct stat st_ = {};
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  // Sandbox::Run only: lines saying that a run without the right to mount
  // was neither staged nor checked, taken out of err (every run as nobody
  // has one; the tests of what it prints then look at the rest).
  int unstaged_warnings = 0;
  // Sandbox::Run only: the lines saying that a staged run's check did not
  // judge, taken out of err (the sample's files lack host keys and
  // certificates, so every real checker finds them wrong).
  int unchecked_warnings = 0;
};

// The diagnostic a run without the right to mount prints, after its time.
inline constexpr std::string_view kUnstagedWarning =
    " WARN the change was neither staged nor checked "
    "reason=\"unshare mount namespace: operation not permitted\"\n";

// The start of the diagnostic a run whose check did not judge prints, after its time.
inline constexpr std::string_view kUncheckedWarning = " WARN the change was not checked ";

// Runs argv (argv[0] a path) with stdin from /dev/null; collects both streams.
RunResult RunArgv(const std::vector<std::string>& argv);

// The path of a built program or tool of this tree.
std::string BuiltProgram(std::string_view name);

// The program tests need root for mount namespaces. Without it this
// records a failure on the running test before it returns false, so that a
// program test skipped for want of root never counts as a pass.
bool CanUseNamespaces();

class Sandbox {
 public:
  Sandbox();

  // Host path of /etc/<rel> as the program sees it.
  std::string Etc(std::string_view rel) const { return root_ / ("etc/" + std::string(rel)); }
  std::string DbusDir() const { return root_ / "dbus"; }
  // Host path of /var/lib/<rel> as the program sees it.
  std::string VarLib(std::string_view rel) const { return root_ / ("var-lib/" + std::string(rel)); }
  void WriteEtc(std::string_view rel, std::string_view content, mode_t mode = 0644) const;
  std::string ReadEtc(std::string_view rel) const;
  // Makes /etc/<rel> a directory, with its parents.
  void MakeEtcDir(std::string_view rel) const;

  // A stub command first on PATH: it records each call's arguments, then
  // runs body (bash) — by default it exits 0.
  void Stub(const std::string& name, std::string_view body = "exit 0") const;
  // The folder of the stubs, first on the default PATH.
  std::string StubDir() const { return root_ / "bin"; }
  // One entry per recorded call: the arguments, each as "[arg]".
  std::vector<std::string> Calls(const std::string& name) const;

  struct Options {
    bool as_nobody = false;  // run with real and effective uid 65534
    std::string stdin_path = {};  // a file to give as standard input; /dev/null if empty
    std::string stdout_path = {};  // a file to take standard output instead of a pipe
    std::vector<std::string> args = {};  // arguments after the program's name
    int kill_after_seconds = 0;  // when > 0, a run still going then is killed (status 128)
    std::vector<std::string> env = {};  // NAME=VALUE entries added; "PATH=..." replaces PATH
    std::string workdir = {};  // the working directory; "/" if empty
    // Host files bound over absolute paths in the namespace (a stub checker
    // over /usr/sbin/nginx); neither path may hold a single quote.
    std::vector<std::pair<std::string, std::string>> binds = {};
    // Shell lines run as root once the sandbox's mounts are in place, just
    // before the program (a bind mount below /etc, a read-only /run).
    std::string setup = {};
  };
  // Runs the built program in the namespace; PATH is the stubs, then the system,
  // unless options.env sets it.
  RunResult Run(std::string_view program, Options options) const;
  RunResult Run(std::string_view program) const { return Run(program, Options{}); }

  static constexpr std::string_view kHostname = "zeq-test-host";

 private:
  // A copy of the built program in the scratch directory: another user may
  // not be able to reach the build folder (a checkout in root's home).
  std::string ReachableCopy(std::string_view program) const;

  ScratchDir root_;
};

inline constexpr std::string_view kTimedOut = "timed out";

// Runs body in a forked child killed after seconds, and returns what body
// returned, kTimedOut, or a text saying how the child died. A body that
// would block forever fails its test instead of hanging the suite.
std::string InChild(const std::function<std::string()>& body, unsigned seconds = 10);

// Runs body in a forked child whose real, effective and saved ids are 65534
// (root bypasses permission checks) and returns what body returned; a child
// that could not drop its ids or died returns a text saying so.
std::string AsNobody(const std::function<std::string()>& body);

// True when err is one fatal line: "YYYY/MM/DD hh:mm:ss " + text + "\n".
bool IsFatalLine(std::string_view err, std::string_view text);

}  // namespace zeq::testing
