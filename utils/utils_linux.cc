#include "utils/utils_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/file.h"

extern char** environ;

namespace zeq {
namespace {

constexpr const char* kNullDevice = "/dev/null";
// What the C library searches when PATH is unset (confstr _CS_PATH).
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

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

// The child's standard streams: input from the null device, output and
// error on the pipes' write ends. Every step is checked: a child started
// with a stream missing would write where nobody reads.
Status SetChildStreams(posix_spawn_file_actions_t& actions, const std::string& program,
                       int out_fd, int err_fd) {
  int rc = posix_spawn_file_actions_addopen(&actions, 0, kNullDevice, O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (rc != 0) return Fail(Error::System("fork/exec", program, rc));
  return {};
}

// Starts the child with its output streams on the write ends of the pipes.
Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& argv,
                    const std::vector<std::string>& env, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return Fail(Error::System("fork/exec", program, rc));
  }
  Status streams = SetChildStreams(actions, program, out_fd, err_fd);
  pid_t pid = 0;
  int rc = 0;
  if (streams) {
    auto args = CStrings(argv);
    auto envp = CStrings(env);
    rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  if (!streams) return Fail(streams.error());
  if (rc != 0) return Fail(Error::System("fork/exec", program, rc));
  return pid;
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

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

// Appends what one ready stream holds; closes it at its end or on an error.
void Drain(UniqueFd& fd, std::string& text) {
  char buf[65536];
  auto got = ReadSome(fd.Get(), buf, "pipe");
  if (!got || *got == 0) {
    fd.Reset();
  } else {
    text.append(buf, *got);
  }
}

// Called directly: the C library's declaration lacks C linkage for C++.
int PidFdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Reads both streams until both are closed. With a deadline the child's
// exit is watched too (a process descriptor), so that the deadline holds
// even while output keeps arriving or after the child closed its streams;
// once a killed child has ended, streams its own children still hold open
// are not waited for.
void Collect(pid_t pid, UniqueFd& out, UniqueFd& err, ProcessOutput& output, Deadline deadline) {
  UniqueFd exit_fd(deadline ? PidFdOpen(pid) : -1);
  bool killed = false;
  while (out.Valid() || err.Valid() || exit_fd.Valid()) {
    if (killed && !exit_fd.Valid() && deadline) break;
    if (!killed && Passed(deadline)) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    struct pollfd fds[3] = {{out.Get(), POLLIN, 0}, {err.Get(), POLLIN, 0},
                            {exit_fd.Get(), POLLIN, 0}};
    int n = ::poll(fds, 3, killed ? -1 : MillisUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Nothing more can be collected; the child must not outlive us unseen.
      ::kill(pid, SIGKILL);
      break;
    }
    if (fds[0].revents != 0) Drain(out, output.out);
    if (fds[1].revents != 0) Drain(err, output.err);
    if (fds[2].revents != 0) exit_fd.Reset();
  }
}

std::optional<Error> WaitError(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::System("wait", std::to_string(pid), errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  std::string name = strsignal(WTERMSIG(status));
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  if (WCOREDUMP(status)) name += " (core dumped)";
  return Error("signal: " + name);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  ProcessResult result;
  auto out = MakePipe();
  auto err = out ? MakePipe() : Result<Pipe>(Fail(out.error()));
  if (!out || !err) {
    result.run_error = out ? err.error() : out.error();
    return result;
  }
  auto pid = Spawn(program, argv, env, out->write.Get(), err->write.Get());
  // The child holds its own copies; ours must go for end-of-file to arrive.
  out->write.Reset();
  err->write.Reset();
  if (!pid) {
    result.run_error = pid.error();
    return result;
  }
  Collect(*pid, out->read, err->read, result.output, deadline);
  result.run_error = WaitError(*pid);
  return result;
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
