// The sandbox itself: a program run in it sees the scratch machine files,
// and the host's file system outside the scratch directory stays as it was.
#include "testing/sandbox.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

namespace zeq::testing {
namespace {

// Runs body in a forked child and returns what it returned.
std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string answer = body();
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? answer : "child died";
}

// Runs body in a forked child with a private mount namespace in which
// /var/lib is an empty file system: a stand-in for a host without
// /var/lib/dbus. Returns what body returned, or why it could not run.
std::string OnHostWithoutDbusDir(const std::function<std::string()>& body) {
  return InChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "unshare failed";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount failed";
    if (::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) return "tmpfs failed";
    return body();
  });
}

TEST(SandboxTest, LeavesTheHostsVarLibAlone) {
  if (!CanUseNamespaces()) GTEST_SKIP();
  std::string answer = OnHostWithoutDbusDir([] {
    Sandbox box;
    WriteText(box.DbusDir() + "/machine-id", "beef\n", 0444);
    box.WriteEtc("password", "pw\n");
    RunResult run = box.Run("zeq_seal", {.stdin_path = box.Etc("password"),
                                         .args = {"rsync/v1/password"}});
    if (run.status != 0) return "the program could not read the scratch machine id: " + run.err;
    if (PathExists("/var/lib/dbus")) return std::string("/var/lib/dbus was created on the host");
    return std::string("ok");
  });
  EXPECT_EQ(answer, "ok");
}

}  // namespace
}  // namespace zeq::testing
