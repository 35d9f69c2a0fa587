#include "staging/checker.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "core/text.h"

namespace zeq::staging {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", nullptr};
// Enough for any checker's message; the rest is dropped.
constexpr size_t kMaxMessage = 64 * 1024;

// A child in a PID namespace of its own, or, where that cannot be made, an
// ordinary child leading its own process group.
pid_t StartChild(bool& own_namespace) {
  long pid = ::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  own_namespace = pid >= 0;
  if (pid >= 0) return static_cast<pid_t>(pid);
  return ::fork();
}

[[noreturn]] void ExecChecker(const std::vector<std::string>& argv, int err_fd) {
  ::setpgid(0, 0);
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0 ||
      ::dup2(err_fd, STDERR_FILENO) < 0) {
    ::_exit(127);
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execve(args[0], args.data(), const_cast<char* const*>(kEnvironment));
  ::_exit(127);
}

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Reads fd until its end or the deadline; false at the deadline.
bool ReadUntil(int fd, Clock::time_point deadline, std::string& out) {
  char buf[4096];
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int ready = ::poll(&p, 1, MillisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    if (out.size() < kMaxMessage) out.append(buf, static_cast<size_t>(n));
  }
}

// Waits for pid until the deadline; false at the deadline. A process
// handle wakes the wait the moment the checker ends; without one (an old
// kernel), the wait looks again every millisecond.
bool WaitUntil(pid_t pid, Clock::time_point deadline, int& status) {
  int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (MillisLeft(deadline) == 0) {
      if (handle >= 0) ::close(handle);
      return false;
    }
    if (handle >= 0) {
      pollfd p{.fd = handle, .events = POLLIN, .revents = 0};
      (void)::poll(&p, 1, MillisLeft(deadline));
    } else {
      ::usleep(1000);
    }
  }
  if (handle >= 0) ::close(handle);
  return true;
}

}  // namespace

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Verdict RunChecker(const std::vector<std::string>& argv, std::chrono::milliseconds time) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {.kind = Verdict::Kind::kNotRun, .err = "pipe failed"};
  bool own_namespace = false;
  pid_t pid = StartChild(own_namespace);
  if (pid == 0) ExecChecker(argv, fds[1]);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return {.kind = Verdict::Kind::kNotRun, .err = "fork failed"};
  }
  Clock::time_point deadline = Clock::now() + time;
  Verdict verdict;
  int status = 0;
  bool in_time = ReadUntil(fds[0], deadline, verdict.err) && WaitUntil(pid, deadline, status);
  ::close(fds[0]);
  if (!in_time) {
    // The first process of a PID namespace takes all the others with it.
    ::kill(own_namespace ? pid : -pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    verdict.kind = Verdict::Kind::kTimedOut;
    return verdict;
  }
  bool accepted = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  verdict.kind = accepted ? Verdict::Kind::kAccepted : Verdict::Kind::kRejected;
  return verdict;
}

}  // namespace zeq::staging
