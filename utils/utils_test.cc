#include "utils/utils.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "testing/sandbox.h"
#include "utils/utils_linux.h"

namespace zeq {
namespace {

using namespace std::chrono_literals;

// What a run gave back and what it echoed on this process's standard error.
struct Observed {
  CommandOutcome outcome;
  std::string echo;
};

// Sends this process's standard error to a temporary file while run goes on
// (a file, not a pipe, so a large echo cannot block the writer).
std::string CaptureStderr(const std::function<void()>& run) {
  std::fflush(stderr);
  FILE* tmp = std::tmpfile();
  if (tmp == nullptr) {
    ADD_FAILURE() << "tmpfile failed";
    return "";
  }
  int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(tmp), STDERR_FILENO);
  run();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  std::rewind(tmp);
  char buf[65536];
  for (size_t got; (got = std::fread(buf, 1, sizeof buf, tmp)) > 0;) text.append(buf, got);
  std::fclose(tmp);
  return text;
}

Observed Observe(const Command& cmd) {
  Observed seen{{"", {}}, ""};
  seen.echo = CaptureStderr([&] { seen.outcome = CmdRunCombineError(cmd); });
  return seen;
}

Observed Exec(const std::string& name, const std::vector<std::string>& args = {}) {
  Observed seen{{"", {}}, ""};
  seen.echo = CaptureStderr([&] { seen.outcome = ShellExec(name, args); });
  return seen;
}

std::string ErrorText(const CommandOutcome& outcome) {
  return outcome.status ? std::string("<no error>") : outcome.status.error().Text();
}

std::string Echo(std::string_view text) { return "[DEBUG " + std::string(text) + "]\n"; }

TEST(ShellWithCmd, CommandLineRunsThroughBash) {
  Command cmd = ShellWithCmd(std::nullopt, "echo \"$HOME\" | tr a b", {});
  EXPECT_EQ(cmd.program, "/bin/bash");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-c", "echo \"$HOME\" | tr a b"}));
  EXPECT_EQ(cmd.Text(), "/bin/bash -c echo \"$HOME\" | tr a b");
  EXPECT_FALSE(cmd.context.has_value());
}

TEST(ShellWithCmd, BareNameIsLookedUpWhenBuilt) {
  Command cmd = ShellWithCmd(std::nullopt, "printf", {"%s", "x"});
  EXPECT_TRUE(cmd.program.starts_with("/")) << cmd.program;
  EXPECT_TRUE(cmd.program.ends_with("/printf")) << cmd.program;
  EXPECT_EQ(cmd.Text(), cmd.program + " %s x");
}

TEST(ShellExec, ArgumentVectorReachesTheProgramWithoutAShell) {
  Observed seen = Exec("printf", {"%s|", "a  b", "$HOME", "'q'", "*", "x;y"});
  ASSERT_TRUE(seen.outcome.status) << ErrorText(seen.outcome);
  EXPECT_EQ(seen.outcome.out, "a  b|$HOME|'q'|*|x;y|");
  EXPECT_EQ(seen.echo, "");
}

TEST(ShellExec, ShellLineIsInterpretedByBash) {
  Observed seen = Exec("x=inner; printf '%s' \"$x\" | tr a-z A-Z");
  ASSERT_TRUE(seen.outcome.status) << ErrorText(seen.outcome);
  EXPECT_EQ(seen.outcome.out, "INNER");
  EXPECT_EQ(seen.echo, "");
}

TEST(ShellExec, StandardInputIsTheNullDevice) {
  Observed seen = Exec("readlink /proc/self/fd/0; cat");
  ASSERT_TRUE(seen.outcome.status) << ErrorText(seen.outcome);
  EXPECT_EQ(seen.outcome.out, "/dev/null\n");
}

TEST(ShellExec, EnvironmentIsCopiedWhenTheCommandIsBuilt) {
  ASSERT_EQ(::setenv("ZEQ_RUNNER_PROBE", "a b=c\t\"d\"", 1), 0);
  Command cmd = ShellWithCmd(std::nullopt, "printf '%s|%s' \"$ZEQ_RUNNER_PROBE\" \"$PATH\"", {});
  ::unsetenv("ZEQ_RUNNER_PROBE");
  Observed seen = Observe(cmd);
  ASSERT_TRUE(seen.outcome.status) << ErrorText(seen.outcome);
  EXPECT_EQ(seen.outcome.out, std::string("a b=c\t\"d\"|") + AbsoluteSearchPath(std::getenv("PATH")));
}

TEST(CmdRunCombineError, SuccessWithWarningEchoesCommandAndWarning) {
  const std::string line = "printf out; printf 'careful\\n' >&2";
  Observed seen = Exec(line);
  ASSERT_TRUE(seen.outcome.status) << ErrorText(seen.outcome);
  EXPECT_EQ(seen.outcome.out, "out");
  // The warning's own line feed puts the closing bracket on a line of its own.
  EXPECT_EQ(seen.echo, "[DEBUG /bin/bash -c " + line + "]\n[DEBUG careful\n]\n");
}

// Each way a command can fail: the error text (standard error as context),
// what it still gives back on standard output, and the one echo line.
struct FailureCase {
  std::string name;
  std::vector<std::string> args;
  std::string want_error;
  std::string want_out;
  std::string want_echo_text;
};

TEST(CmdRunCombineError, FailuresAreWrappedWithTheirStandardError) {
  const std::string missing = "zeq-no-such-program-here";
  testing::ScratchDir dir;
  const std::string plain = dir / "not-executable";
  testing::WriteText(plain, "echo never\n", 0644);
  const std::vector<FailureCase> cases = {
      {"echo partial; echo 'bad thing' >&2; exit 2", {}, "bad thing\n: exit status 2", "partial\n",
       "/bin/bash -c echo partial; echo 'bad thing' >&2; exit 2"},
      {"exit 1", {}, "exit status 1", "", "/bin/bash -c exit 1"},
      {"exit 255", {}, "exit status 255", "", "/bin/bash -c exit 255"},
      {"printf 'no newline' >&2; exit 3", {}, "no newline: exit status 3", "",
       "/bin/bash -c printf 'no newline' >&2; exit 3"},
      {"/bin/bash", {"-c", "echo gone >&2; kill -KILL $$"}, "gone\n: signal: killed", "",
       "/bin/bash -c echo gone >&2; kill -KILL $$"},
      {missing, {"a", "b c"}, "exec: \"" + missing + "\": executable file not found in $PATH", "",
       missing + " a b c"},
      {"/nonexistent/zeq-prog", {"x"}, "fork/exec /nonexistent/zeq-prog: no such file or directory",
       "", "/nonexistent/zeq-prog x"},
      {plain, {"x"}, "fork/exec " + plain + ": permission denied", "", plain + " x"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Observed seen = Exec(c.name, c.args);
    ASSERT_FALSE(seen.outcome.status);
    EXPECT_EQ(seen.outcome.status.error().Text(), c.want_error);
    EXPECT_EQ(seen.outcome.out, c.want_out);
    EXPECT_EQ(seen.echo, Echo(c.want_echo_text));
  }
}

TEST(CmdRunQuiet, GivesTheOutputOrTheBareRunErrorAndShowsNothing) {
  const std::string missing = "zeq-no-such-program-here";
  const std::vector<std::pair<Command, std::string>> failures = {
      {ShellWithCmd(std::nullopt, "echo partial; echo 'bad thing' >&2; exit 2", {}),
       "exit status 2"},
      {ShellWithCmd(std::nullopt, missing, {"a"}),
       "exec: \"" + missing + "\": executable file not found in $PATH"},
  };
  for (const auto& [cmd, want] : failures) {
    SCOPED_TRACE(cmd.Text());
    Result<std::string> got;
    EXPECT_EQ(CaptureStderr([&] { got = CmdRunQuiet(cmd); }), "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), want);
  }
  Result<std::string> ok;
  Command warns = ShellWithCmd(std::nullopt, "printf '%s' out; echo warn >&2", {});
  EXPECT_EQ(CaptureStderr([&] { ok = CmdRunQuiet(warns); }), "");
  EXPECT_EQ(ok.value_or("?"), "out");
}

TEST(CmdRunCombineError, WrappedErrorKeepsTheRunErrorAsCause) {
  Observed seen = Exec("echo why >&2; exit 4");
  ASSERT_FALSE(seen.outcome.status);
  const Error* cause = seen.outcome.status.error().Cause();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->Text(), "exit status 4");
}

TEST(CmdRunCombineError, SignalNamesAreTheSystemDescriptionsInLowerCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"KILL", "signal: killed"},
      {"TERM", "signal: terminated"},
      {"HUP", "signal: hangup"},
      {"USR1", "signal: user defined signal 1"},
  };
  for (const auto& [sig, want] : cases) {
    SCOPED_TRACE(sig);
    Observed seen = Exec("/bin/bash", {"-c", "kill -" + sig + " $$"});
    EXPECT_EQ(ErrorText(seen.outcome), want);
  }
}

// Far more than a pipe holds, on both streams; each order of writing would
// block a runner that drained one stream to its end before the other.
TEST(CmdRunCombineError, LargeOutputOnBothStreamsDoesNotBlock) {
  constexpr size_t kSize = 6 << 20;
  const std::string out_line = "standard output line\n";
  const std::string err_line = "standard error line\n";
  auto repeat = [&](const std::string& line) {
    std::string text;
    while (text.size() < kSize) text += line;
    return text.substr(0, kSize);
  };
  const std::string want_out = repeat(out_line);
  const std::string want_err = repeat(err_line);
  const std::string to_out = "yes 'standard output line' | head -c " + std::to_string(kSize);
  const std::string to_err = "yes 'standard error line' | head -c " + std::to_string(kSize) + " >&2";
  for (const std::string& line : {to_out + "; " + to_err, to_err + "; " + to_out}) {
    SCOPED_TRACE(line);
    Observed seen = Exec(line);
    ASSERT_TRUE(seen.outcome.status) << ErrorText(seen.outcome).substr(0, 200);
    EXPECT_TRUE(seen.outcome.out == want_out) << seen.outcome.out.size();
    EXPECT_TRUE(seen.echo == Echo("/bin/bash -c " + line) + Echo(want_err)) << seen.echo.size();
  }
}

// A deadline kills the command whatever it is doing: waiting quietly,
// writing without pause, running with its streams closed, or leaving a
// child of its own holding the streams open.
TEST(CmdRunCombineError, DeadlineKillsTheCommand) {
  const std::vector<std::string> lines = {
      "sleep 30",
      "yes",
      "exec sleep 30 >/dev/null 2>&1",
      "sleep 30 & echo $!; wait",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    Command cmd = ShellWithCmd(Context{std::chrono::steady_clock::now() + 300ms}, line, {});
    Observed seen = Observe(cmd);
    EXPECT_EQ(ErrorText(seen.outcome), "signal: killed");
    EXPECT_EQ(seen.echo, Echo("/bin/bash -c " + line));
    if (line.ends_with("wait")) {
      // The orphaned sleeper is ours to end.
      int pid = std::atoi(seen.outcome.out.c_str());
      ASSERT_GT(pid, 0);
      ::kill(pid, SIGKILL);
    }
  }
}

TEST(CmdRunCombineError, CommandEndingBeforeTheDeadlineIsUntouched) {
  auto later = std::chrono::steady_clock::now() + 600s;
  Observed ok = Observe(ShellWithCmd(Context{later}, "echo fine", {}));
  ASSERT_TRUE(ok.outcome.status) << ErrorText(ok.outcome);
  EXPECT_EQ(ok.outcome.out, "fine\n");
  Observed failed = Observe(ShellWithCmd(Context{later}, "exit 3", {}));
  EXPECT_EQ(ErrorText(failed.outcome), "exit status 3");
}

// A deadline weeks away must not wrap the poll timeout into a negative
// (endless) or a short one.
TEST(MillisUntil, RoundsUpAndCapsFarDeadlines) {
  auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(MillisUntil(std::nullopt), -1);
  EXPECT_EQ(MillisUntil(now - 1s), 0);
  int soon = MillisUntil(now + 1s);
  EXPECT_GT(soon, 900);
  EXPECT_LE(soon, 1001);
  for (auto far : {24h * 25, 24h * 50, 24h * 3650}) {
    EXPECT_EQ(MillisUntil(now + far), INT_MAX) << far.count() << " h";
  }
}

TEST(AbsoluteSearchPath, KeepsTheAbsoluteEntriesInTheirOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/local/bin:/usr/bin:/bin", "/usr/local/bin:/usr/bin:/bin"},
      {"/a::/b", "/a:/b"},
      {"./x:/bin", "/bin"},
      {"/bin:.", "/bin"},
      {"rel:/usr/bin", "/usr/bin"},
      {":/a:", "/a"},
      {"~/bin:/b:../c", "/b"},
      {"/a b:/c", "/a b:/c"},
      // Nothing absolute left: the C library's default, never "" (a shell
      // searches the working directory for an empty PATH).
      {"", "/bin:/usr/bin"},
      {":", "/bin:/usr/bin"},
      {".", "/bin:/usr/bin"},
      {"bin::sbin", "/bin:/usr/bin"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(AbsoluteSearchPath(path), want) << "PATH=" << path;
  }
}

// Sets PATH and the working directory for one scope.
// How a run ended, told apart: a failure of the runner itself (here the
// wait, when SIGCHLD is ignored and the system reaps the child) is never
// taken for the program's own end.
TEST(RunProcess, EndsAreToldApart) {
  testing::ScratchDir dir;
  testing::WriteText(dir / "plain", "exit 0\n", 0644);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    ProcessOptions options;
    ProcessEnd end;
    std::string error;  // empty: none
  };
  const auto soon = std::chrono::steady_clock::now() + 300ms;
  const Case cases[] = {
      {"exit 0", {"/bin/sh", "-c", "exit 0"}, {}, ProcessEnd::kExited, ""},
      {"exit 3", {"/bin/sh", "-c", "exit 3"}, {}, ProcessEnd::kExited, "exit status 3"},
      {"own signal", {"/bin/sh", "-c", "kill -TERM $$"}, {}, ProcessEnd::kSignaled,
       "signal: terminated"},
      {"deadline", {"/bin/sleep", "30"}, {.deadline = soon}, ProcessEnd::kTimedOut,
       "signal: killed"},
      {"not executable", {dir / "plain"}, {}, ProcessEnd::kNotStarted,
       "fork/exec " + dir / "plain" + ": permission denied"},
      {"setup fails", {"/bin/true"}, {.setup = [] { return Status(Fail("no view")); }},
       ProcessEnd::kFailed, "no view"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult run = RunProcess(c.argv[0], c.argv, {}, c.options);
    EXPECT_EQ(run.end, c.end);
    EXPECT_EQ(run.run_error ? run.run_error->Text() : "", c.error);
  }
  std::string ignored = testing::InChild([] {
    ::signal(SIGCHLD, SIG_IGN);
    ProcessResult run = RunProcess("/bin/sh", {"/bin/sh", "-c", "exit 1"}, {}, ProcessOptions{});
    std::string text = run.run_error ? run.run_error->Text() : "no error";
    return std::string(run.end == ProcessEnd::kFailed ? "failed: " : "other: ") + text;
  });
  EXPECT_TRUE(ignored.starts_with("failed: wait ")) << ignored;
  EXPECT_TRUE(ignored.ends_with(": no child processes")) << ignored;
}

// A child of its own PID namespace is its first process; the setup runs in
// the child's own mount namespace before the program, which sees what it
// mounted while this process does not.
TEST(RunProcess, NamespacesAndSetup) {
  if (!testing::CanUseNamespaces()) return;
  testing::ScratchDir dir;
  ProcessOptions options = {
      .own_pid_namespace = true,
      .setup = [&]() -> Status {
        // Private first, or the mount would reach this process's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.Path().c_str(), "tmpfs", 0, nullptr) != 0) {
          return Fail(Error::System("mount", dir.Path(), errno));
        }
        testing::WriteText(dir / "seen", "mounted\n");
        return {};
      }};
  const std::vector<std::string> argv = {"/bin/sh", "-c", "echo $$; cat '" + dir / "seen" + "'"};
  ProcessResult run = RunProcess(argv[0], argv, {}, options);
  EXPECT_FALSE(run.run_error) << run.run_error->Text() << run.output.err;
  EXPECT_EQ(run.output.out, "1\nmounted\n");
  EXPECT_FALSE(testing::PathExists(dir / "seen"));
}

// Without the right to make a PID namespace (as another user than root),
// the child leads a process group of its own, and the deadline ends all of
// that group: here a sleeper the child started.
TEST(RunProcess, WithoutANamespaceTheDeadlineEndsTheChildsGroup) {
  std::string outcome = testing::AsNobody([] {
    const std::vector<std::string> argv = {"/bin/sh", "-c", "echo $$; sleep 30 & echo $!; wait"};
    ProcessResult run = RunProcess(
        argv[0], argv, {},
        {.deadline = std::chrono::steady_clock::now() + 3s, .own_pid_namespace = true});
    if (run.end != ProcessEnd::kTimedOut) return std::string("not timed out: ") + run.output.err;
    std::istringstream pids(run.output.out);
    long shell = 0, sleeper = 0;
    pids >> shell >> sleeper;
    if (shell <= 1 || sleeper <= 1) return "no own pids: " + run.output.out;
    for (int tries = 0; tries < 250; ++tries) {
      std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
      std::string line;
      if (!std::getline(stat, line) || line[line.rfind(')') + 2] == 'Z') return std::string("ended");
      ::usleep(20000);
    }
    ::kill(static_cast<pid_t>(sleeper), SIGKILL);
    return std::string("the sleeper outlived the deadline");
  });
  EXPECT_EQ(outcome, "ended");
}

// The cap keeps the start of each stream and says it cut; what is beyond it
// is still read, so the child never blocks. Discarded output is not read.
TEST(RunProcess, OutputCapAndDiscardedOutput) {
  const std::vector<std::string> argv = {
      "/bin/bash", "-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; echo out; printf 12 >&2"};
  ProcessResult capped = RunProcess(argv[0], argv, {}, {.output_cap = 1000});
  EXPECT_FALSE(capped.run_error);
  EXPECT_EQ(capped.output.err, std::string(1000, 'e'));
  EXPECT_TRUE(capped.output.err_cut);
  EXPECT_EQ(capped.output.out, "out\n");
  EXPECT_FALSE(capped.output.out_cut);
  ProcessResult discarded = RunProcess(argv[0], argv, {}, {.discard_output = true});
  EXPECT_FALSE(discarded.run_error);
  EXPECT_EQ(discarded.output.out, "");
  EXPECT_EQ(discarded.output.err.size(), 300002u);
  EXPECT_FALSE(discarded.output.err_cut);
}

TEST(IsExecutableFile, OnlyRegularFilesThatMayBeRun) {
  testing::ScratchDir dir;
  testing::WriteText(dir / "run", "#!/bin/sh\n", 0755);
  testing::WriteText(dir / "plain", "#!/bin/sh\n", 0644);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "fifo").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "run").c_str(), (dir / "link").c_str()), 0);
  EXPECT_TRUE(IsExecutableFile(dir / "run"));
  EXPECT_TRUE(IsExecutableFile(dir / "link"));
  EXPECT_FALSE(IsExecutableFile(dir / "plain"));
  EXPECT_FALSE(IsExecutableFile(dir / "fifo"));
  EXPECT_FALSE(IsExecutableFile(dir / "missing"));
  EXPECT_FALSE(IsExecutableFile(dir.Path()));
}

class ScopedSearch {
 public:
  ScopedSearch(const std::string& path, const std::string& cwd)
      : old_path_(std::getenv("PATH")), old_cwd_(std::filesystem::current_path()) {
    ::setenv("PATH", path.c_str(), 1);
    std::filesystem::current_path(cwd);
  }
  ~ScopedSearch() {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::current_path(old_cwd_);
  }
  ScopedSearch(const ScopedSearch&) = delete;
  ScopedSearch& operator=(const ScopedSearch&) = delete;

 private:
  std::string old_path_;
  std::filesystem::path old_cwd_;
};

// A planted program in the working directory (and in a relative "bin") is
// never run, whether the runner looks the name up or a shell it starts does;
// the absolute entries after the relative ones still serve.
TEST(ShellExec, RelativeSearchPathEntriesAreNeverSearched) {
  testing::ScratchDir dir;
  const std::string planted = "#!/bin/sh\necho planted\n";
  testing::WriteText(dir / "zeq-probe", planted, 0755);
  testing::WriteText(dir / "bin/zeq-probe", planted, 0755);
  testing::WriteText(dir / "real/zeq-probe", "#!/bin/sh\necho real\n", 0755);
  const std::string real = dir / "real";
  for (const std::string& path : {"bin:" + real, ".:" + real, ":" + real, "::" + real + ":"}) {
    SCOPED_TRACE("PATH=" + path);
    ScopedSearch search(path, dir.Path());
    auto found = LookPath("zeq-probe");
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(*found, real + "/zeq-probe");
    EXPECT_EQ(Exec("zeq-probe", {"x"}).outcome.out, "real\n");
    EXPECT_EQ(Exec("zeq-probe").outcome.out, "real\n");
    EXPECT_EQ(Exec("printf %s \"$PATH\"").outcome.out, AbsoluteSearchPath(path));
  }
  // With only relative entries nothing is found, by either.
  ScopedSearch search(".", dir.Path());
  Observed direct = Exec("zeq-probe", {"x"});
  EXPECT_EQ(ErrorText(direct.outcome), "exec: \"zeq-probe\": executable file not found in $PATH");
  Observed shell = Exec("zeq-probe");
  EXPECT_EQ(shell.outcome.out, "");
  EXPECT_EQ(ErrorText(shell.outcome), "/bin/bash: line 1: zeq-probe: command not found\n: exit status 127");
}

}  // namespace
}  // namespace zeq
