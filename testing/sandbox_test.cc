// The sandbox itself: what a program leaves in /run stays off the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/sandbox.h"

namespace zeq::testing {
namespace {

// A run killed in the middle of its daemon check cannot remove its staging
// folder under /run: the folder must end with the sandbox, not stay on the
// host as it did from interrupted test runs.
TEST(SandboxTest, KilledRunLeavesNothingInTheHostsRun) {
  if (!CanUseNamespaces()) return;
  Sandbox sb;
  sb.WriteEtc("xol/config/ftp.json", R"({"sftp_port":2222})");
  sb.WriteEtc("ssh/sftpd_config", "Port 22\n");
  // The checker, bound over sshd, names the run's staging folder and is
  // still checking when the run is killed. Its /tmp is private: it tells
  // through /dev/shm.
  const std::string saw = "/dev/shm/zeq-sandbox-saw-" + std::to_string(::getpid());
  sb.Stub("sshd-check", "ls -d /run/zeq-cfg.* > '" + saw + "'\nsleep 4");
  RunResult run = sb.Run("zeq_sftp_cfg", {.kill_after_seconds = 3,
                                          .binds = {{sb.StubDir() + "/sshd-check", "/usr/sbin/sshd"}}});
  EXPECT_EQ(run.status, 128) << run.err;
  std::string folder = ReadText(saw);
  ::unlink(saw.c_str());
  ASSERT_TRUE(folder.starts_with("/run/zeq-cfg.") && folder.ends_with("\n")) << folder;
  folder.pop_back();
  EXPECT_FALSE(PathExists(folder)) << folder << " is on the host";
  ::rmdir(folder.c_str());  // what a failure left behind
}

}  // namespace
}  // namespace zeq::testing
