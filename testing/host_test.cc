// The host's file system outside scratch directories stays as it is when
// programs run in the test sandbox and in the demo, also on a host that has
// no /var/lib/dbus; and the demo never shows the content of a secret file.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "testing/sandbox.h"

namespace zeq::testing {
namespace {

// Runs body in a forked child with a private mount namespace in which
// /var/lib is the host's under a throw-away layer that hides /var/lib/dbus:
// a stand-in for a host without it. Whatever body creates there stays in
// the layer. Returns what body returned, or why it could not run.
std::string OnHostWithoutDbusDir(const std::function<std::string()>& body, unsigned seconds = 10) {
  ScratchDir layer;  // outlives the child, whose mounts end with it
  return InChild([&]() -> std::string {
    std::string upper = layer / "upper", work = layer / "work";
    if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0) return "mkdir";
    if (::unshare(CLONE_NEWNS) != 0) return "unshare failed";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount failed";
    std::string options = "lowerdir=/var/lib,upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", "/var/lib", "overlay", 0, options.c_str()) != 0) return "overlay";
    if (PathExists("/var/lib/dbus") && RunArgv({"/bin/rm", "-rf", "/var/lib/dbus"}).status != 0) {
      return "could not hide /var/lib/dbus";
    }
    std::string answer = body();
    if (PathExists("/var/lib/dbus")) answer += "; /var/lib/dbus was created on the host";
    return answer;
  }, seconds);
}

TEST(HostTest, SandboxLeavesVarLibAlone) {
  if (!CanUseNamespaces()) GTEST_SKIP();
  std::string answer = OnHostWithoutDbusDir([] {
    Sandbox box;
    WriteText(box.DbusDir() + "/machine-id", "beef\n", 0444);
    box.WriteEtc("password", "pw\n");
    RunResult run = box.Run("zeq_seal", {.stdin_path = box.Etc("password"),
                                         .args = {"rsync/v1/password"}});
    if (run.status != 0) return "the program could not read the scratch machine id: " + run.err;
    return std::string("ok");
  });
  EXPECT_EQ(answer, "ok");
}

// The demo as a newcomer runs it: every program succeeds, the secrets it
// creates are named with size and mode, their content never shows.
TEST(HostTest, DemoShowsSecretsByNameOnly) {
  if (!CanUseNamespaces()) GTEST_SKIP();
  // The demo builds and runs the tree's build/ directory; from another build
  // (a sanitizer build, say) it would rebuild that one inside this test.
  if (BuiltProgram("zeq_seal") != ZEQ_SOURCE_DIR "/build/bin/zeq_seal") {
    GTEST_SKIP() << "the demo runs build/, not this test binary's build";
  }
  // The demo checks its packages and its build first: slow on a loaded machine.
  constexpr unsigned kDemoSeconds = 300;
  std::string answer = OnHostWithoutDbusDir([] {
    RunResult run = RunArgv({"/bin/bash", ZEQ_SOURCE_DIR "/scripts/demo"});
    return std::to_string(run.status) + "\n" + run.out;
  }, kDemoSeconds);
  ASSERT_TRUE(answer.starts_with("0\n")) << answer;
  EXPECT_EQ(answer.find("; /var/lib/dbus was created"), std::string::npos) << "made /var/lib/dbus";
  for (const char* program : {"zeq_ftp_cfg", "zeq_rsync_cfg"}) {
    EXPECT_NE(answer.find(std::string("== ") + program + "\n   exit status 0\n"), std::string::npos)
        << answer;
  }
  EXPECT_NE(answer.find("PUBLIC KEY"), std::string::npos) << "the public key is no secret";
  // The private key's and the secrets file's content, and their diffs.
  for (const char* shown : {"PRIVATE KEY", "+++ /etc/rsyncd.passwd", "+backup:"}) {
    EXPECT_EQ(answer.find(shown), std::string::npos) << "the demo shows " << shown;
  }
  for (const char* secret :
       {"secret /etc/base/rsa_private.pem: ", "secret /etc/rsyncd.passwd: 19 bytes, mode 600"}) {
    EXPECT_NE(answer.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace zeq::testing
