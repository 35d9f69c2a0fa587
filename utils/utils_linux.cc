#include "utils/utils_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/file.h"

extern char** environ;

namespace zeq {
namespace {

constexpr const char* kNullDevice = "/dev/null";
// What the C library searches when PATH is unset (confstr _CS_PATH).
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

std::vector<char*> CStrings(const std::vector<std::string>& list) {
  std::vector<char*> out;
  out.reserve(list.size() + 1);
  for (const std::string& s : list) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::System("pipe", "", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// ---- The child, between the fork and the program ----

// The step of the child's start that failed, as its report on the start
// pipe begins; a child that reached the program reports nothing.
enum class StartStep : char { kPrepare = 'p', kSetup = 's', kExec = 'e' };

// Everything the child needs, made before the fork: the child allocates
// nothing of its own (only a setup step may).
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int out_fd = -1;  // -1: the null device
  int err_fd = -1;
  int report_fd = -1;
  int alive_read = -1;  // with alive_write: the child dies with its parent
  int alive_write = -1;
  bool own_group = false;
  const std::function<Status()>* setup = nullptr;
};

[[noreturn]] void Report(int fd, StartStep step, std::string_view detail) {
  char head = static_cast<char>(step);
  (void)!::write(fd, &head, 1);
  (void)!::write(fd, detail.data(), detail.size());
  ::_exit(127);
}

[[noreturn]] void ReportErrno(int fd, StartStep step, int err) {
  char bytes[sizeof err];
  std::memcpy(bytes, &err, sizeof err);
  Report(fd, step, std::string_view(bytes, sizeof bytes));
}

// The write end of the alive pipe is held by the parent alone: at its end
// the parent is gone. The death signal, set first, covers every moment
// after this look.
bool ParentGone(const ChildPlan& plan) {
  ::close(plan.alive_write);
  struct pollfd p = {plan.alive_read, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

// A descriptor above the standard streams, so that setting one of them
// never closes the source of another.
int Above(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// The child's standard streams: input from the null device, output and
// error on the pipes (output on the null device when it is discarded).
// False, with errno set, when one cannot be set.
bool SetStreams(const ChildPlan& plan) {
  int null_fd = ::open(kNullDevice, O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return false;
  int in = Above(null_fd);
  int out = in < 0 ? -1 : Above(plan.out_fd < 0 ? in : plan.out_fd);
  int err = out < 0 ? -1 : Above(plan.err_fd);
  return err >= 0 && ::dup2(in, 0) >= 0 && ::dup2(out, 1) >= 0 && ::dup2(err, 2) >= 0;
}

[[noreturn]] void ChildMain(const ChildPlan& plan) {
  int report = plan.report_fd;
  if (plan.own_group && ::setpgid(0, 0) != 0) ReportErrno(report, StartStep::kPrepare, errno);
  if (plan.alive_read >= 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ReportErrno(report, StartStep::kPrepare, errno);
    if (ParentGone(plan)) ::_exit(127);
  }
  if (plan.setup != nullptr) {
    Status set = (*plan.setup)();
    if (!set) Report(report, StartStep::kSetup, set.error().Text());
  }
  if (!SetStreams(plan)) ReportErrno(report, StartStep::kPrepare, errno);
  ::execve(plan.program, plan.argv, plan.envp);
  ReportErrno(report, StartStep::kExec, errno);
}

// ---- Starting ----

// clone3's arguments (the first version of the structure).
struct CloneArgs {
  uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
};

// Called directly: the C library's declaration lacks C linkage for C++.
int PidFdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A fork with flags. clone3 hands over the process handle with the child,
// so that a child reaped at once (SIGCHLD ignored) still has one; where it
// is missing (an old kernel, a filter), clone and a handle opened after.
long Clone(uint64_t flags, int& pidfd) {
  pidfd = -1;
  CloneArgs args = {.flags = flags | CLONE_PIDFD,
                    .pidfd = reinterpret_cast<uintptr_t>(&pidfd),
                    .child_tid = 0,
                    .parent_tid = 0,
                    .exit_signal = SIGCHLD,
                    .stack = 0,
                    .stack_size = 0,
                    .tls = 0};
  long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid >= 0 || errno != ENOSYS) return pid;
  pid = ::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid > 0) pidfd = PidFdOpen(static_cast<pid_t>(pid));
  return pid;
}

struct Child {
  pid_t pid = -1;
  UniqueFd exit_fd;    // its process handle, readable once it has ended
  bool group = false;  // it leads a process group of its own
};

// Forks the child into the namespaces asked for. Without a PID namespace
// (no right to make one, or no room for one more), it leads a group.
Result<Child> Fork(const ProcessOptions& options, ChildPlan& plan) {
  uint64_t flags = options.setup ? CLONE_NEWNS : 0;
  int pidfd = -1;
  long pid = -1;
  if (options.own_pid_namespace) {
    pid = Clone(flags | CLONE_NEWPID, pidfd);
    plan.own_group = pid < 0;
  }
  if (pid < 0) pid = Clone(flags, pidfd);
  if (pid == 0) ChildMain(plan);
  if (pid < 0) return Fail(Error::System("fork/exec", plan.program, errno));
  return Child{static_cast<pid_t>(pid), UniqueFd(pidfd), plan.own_group};
}

void Reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

struct Started {
  Child child;
  ProcessEnd end = ProcessEnd::kExited;  // how the run ends when the start failed
  std::optional<Error> error = {};       // set when the start failed
};

// What the child reported on the start pipe: nothing once the program
// runs, else the step that failed.
Started ReadReport(const std::string& program, int fd, Started started) {
  std::string report;
  Status read = ReadChunks(fd, "pipe", [&](std::string_view chunk) { report += chunk; });
  if (!read) {
    started.end = ProcessEnd::kFailed;
    started.error = read.error();
  } else if (!report.empty()) {
    auto step = static_cast<StartStep>(report[0]);
    int err = 0;
    if (step != StartStep::kSetup && report.size() == 1 + sizeof err) {
      std::memcpy(&err, report.data() + 1, sizeof err);
    }
    started.end = step == StartStep::kExec ? ProcessEnd::kNotStarted : ProcessEnd::kFailed;
    started.error = step == StartStep::kSetup ? Error(report.substr(1))
                                              : Error::System("fork/exec", program, err);
  }
  if (started.error) Reap(started.child.pid);
  return started;
}

struct Streams {
  UniqueFd out, err;  // the read ends; out is invalid when it is discarded
};

Result<Started> Start(const std::string& program, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, const ProcessOptions& options,
                      Streams& streams) {
  Result<Pipe> out = options.discard_output ? Pipe{} : MakePipe();
  Result<Pipe> err = MakePipe(), report = MakePipe();
  Result<Pipe> alive = options.dies_with_parent ? MakePipe() : Pipe{};
  for (const Result<Pipe>* pipe : {&out, &err, &report, &alive}) {
    if (!*pipe) return Fail(pipe->error());
  }
  auto args = CStrings(argv);
  auto envp = CStrings(env);
  ChildPlan plan = {.program = program.c_str(), .argv = args.data(), .envp = envp.data(),
                    .out_fd = out->write.Get(), .err_fd = err->write.Get(),
                    .report_fd = report->write.Get(), .alive_read = alive->read.Get(),
                    .alive_write = alive->write.Get(),
                    .setup = options.setup ? &options.setup : nullptr};
  auto child = Fork(options, plan);
  // The child holds its own copies; ours must go for end-of-file to arrive.
  out->write.Reset();
  err->write.Reset();
  report->write.Reset();
  if (!child) return Fail(child.error());
  streams.out = std::move(out->read);
  streams.err = std::move(err->read);
  return ReadReport(program, report->read.Get(), Started{.child = std::move(*child)});
}

// ---- Collecting and reaping ----

bool Passed(Deadline deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

}  // namespace

int MillisUntil(Deadline deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) return 0;
  // poll waits again when it wakes early, so a far deadline needs no exact figure.
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX - 1)) + 1;
}

namespace {

// Appends what one ready stream holds, up to cap bytes in all (0: no cap);
// closes it at its end or on an error.
void Drain(UniqueFd& fd, std::string& text, bool& cut, size_t cap) {
  char buf[65536];
  auto got = ReadSome(fd.Get(), buf, "pipe");
  if (!got || *got == 0) {
    fd.Reset();
    return;
  }
  size_t keep = *got;
  if (cap != 0 && text.size() + keep > cap) {
    keep = cap - text.size();
    cut = true;
  }
  text.append(buf, keep);
}

// Kills the child, with its group when it leads one (the first process of
// a PID namespace takes all the others with it).
void Kill(const Child& child) {
  if (child.group) {
    ::kill(-child.pid, SIGKILL);
  } else if (child.exit_fd.Valid()) {
    ::syscall(SYS_pidfd_send_signal, child.exit_fd.Get(), SIGKILL, nullptr, 0);
  } else {
    ::kill(child.pid, SIGKILL);
  }
}

// Reads both streams until both are closed and the child has ended. The
// child's exit is watched through its process handle, so that the deadline
// holds even while output keeps arriving or after the child closed its
// streams; once a killed child has ended, streams its own children still
// hold open are not waited for. True when the deadline killed the child
// while it ran.
bool Collect(Child& child, Streams& streams, ProcessOutput& output, Deadline deadline,
             size_t cap) {
  const bool watched = child.exit_fd.Valid();
  bool killed = false, running_when_killed = false;
  while (streams.out.Valid() || streams.err.Valid() || child.exit_fd.Valid()) {
    if (killed && !child.exit_fd.Valid()) break;
    if (!killed && Passed(deadline)) {
      running_when_killed = !watched || child.exit_fd.Valid();
      Kill(child);
      killed = true;
    }
    struct pollfd fds[3] = {{streams.out.Get(), POLLIN, 0}, {streams.err.Get(), POLLIN, 0},
                            {child.exit_fd.Get(), POLLIN, 0}};
    int n = ::poll(fds, 3, killed ? -1 : MillisUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Nothing more can be collected; the child must not outlive us unseen.
      Kill(child);
      break;
    }
    if (fds[0].revents != 0) Drain(streams.out, output.out, output.out_cut, cap);
    if (fds[1].revents != 0) Drain(streams.err, output.err, output.err_cut, cap);
    if (fds[2].revents != 0) child.exit_fd.Reset();
  }
  return killed && running_when_killed;
}

std::string SignalName(int sig) {
  std::string name = strsignal(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// Waits for the child and tells how it ended. A wait that fails tells
// nothing of that: with SIGCHLD ignored the system reaps the child itself,
// and its status is lost.
void Finish(pid_t pid, bool timed_out, ProcessResult& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.end = ProcessEnd::kFailed;
      result.run_error = Error::System("wait", std::to_string(pid), errno);
      return;
    }
  }
  if (WIFEXITED(status)) {
    result.end = ProcessEnd::kExited;
    if (WEXITSTATUS(status) != 0) {
      result.run_error = Error("exit status " + std::to_string(WEXITSTATUS(status)));
    }
    return;
  }
  std::string name = SignalName(WTERMSIG(status));
  if (WCOREDUMP(status)) name += " (core dumped)";
  result.end = timed_out && WTERMSIG(status) == SIGKILL ? ProcessEnd::kTimedOut
                                                        : ProcessEnd::kSignaled;
  result.run_error = Error("signal: " + name);
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, const ProcessOptions& options) {
  ProcessResult result;
  Streams streams;
  auto started = Start(program, argv, env, options, streams);
  if (!started || started->error) {
    result.end = started ? started->end : ProcessEnd::kFailed;
    result.run_error = started ? std::move(*started->error) : started.error();
    return result;
  }
  bool timed_out =
      Collect(started->child, streams, result.output, options.deadline, options.output_cap);
  Finish(started->child.pid, timed_out, result);
  return result;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, Deadline deadline) {
  return RunProcess(program, argv, env, ProcessOptions{.deadline = deadline});
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}
std::string AbsoluteSearchPath(std::string_view path) {
  std::string kept;
  for (std::string_view left = path;;) {
    size_t colon = left.find(':');
    std::string_view dir = left.substr(0, colon);
    if (dir.starts_with('/')) {
      if (!kept.empty()) kept += ':';
      kept += dir;
    }
    if (colon == std::string_view::npos) break;
    left.remove_prefix(colon + 1);
  }
  return kept.empty() ? std::string(kDefaultSearchPath) : kept;
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = AbsoluteSearchPath(path != nullptr ? path : "");
  for (std::string_view left = dirs;;) {
    size_t colon = left.find(':');
    std::string candidate = std::string(left.substr(0, colon)) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    left.remove_prefix(colon + 1);
  }
  return Fail("exec: \"" + name + "\": executable file not found in $PATH");
}

std::vector<std::string> ChildEnvironment() {
  const char* path = std::getenv("PATH");
  std::string child_path = "PATH=" + AbsoluteSearchPath(path != nullptr ? path : "");
  std::vector<std::string> env;
  bool replaced = false;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    if (entry.starts_with("PATH=")) {
      // A second PATH entry would be one more a child might search.
      if (!replaced) env.push_back(child_path);
      replaced = true;
    } else {
      env.emplace_back(entry);
    }
  }
  if (!replaced) env.push_back(child_path);
  return env;
}

}  // namespace zeq
