// The host's file system outside scratch directories stays as it is when
// programs run in the test sandbox and in the demo, also on a host that has
// no /var/lib/dbus; and the demo never shows the content of a secret file.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/sandbox.h"

namespace zeq::testing {
namespace {

namespace fs = std::filesystem;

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

// The demo as a newcomer runs it, on the programs of this test binary's own
// build (a sanitizer build too): run once, judged by the tests below.
class DemoTest : public ::testing::Test {
 protected:
  struct Outcome {
    std::string raw;     // all the child said, the host check's complaint included
    std::string status;  // the demo's exit status, or why it could not run
    std::string out;     // its standard output: what a newcomer reads
    std::string err;
  };

  static void SetUpTestSuite() {
    if (!CanUseNamespaces()) return;
    std::string build = fs::path(BuiltProgram("zeq_seal")).parent_path().parent_path();
    // The demo checks its packages and its build first: slow on a loaded machine.
    constexpr unsigned kDemoSeconds = 300;
    std::string answer = OnHostWithoutDbusDir([&] {
      RunResult run = RunArgv({"/bin/bash", ZEQ_SOURCE_DIR "/scripts/demo", build});
      return std::to_string(run.status) + "\n" + std::to_string(run.out.size()) + "\n" +
             run.out + run.err;
    }, kDemoSeconds);
    size_t status_end = answer.find('\n');
    size_t size_end = answer.find('\n', status_end + 1);
    outcome_.emplace();
    outcome_->raw = answer;
    outcome_->status = answer;
    if (size_end == std::string::npos) return;  // the child's own failure
    size_t out_size = std::stoul(answer.substr(status_end + 1, size_end - status_end - 1));
    outcome_->status = answer.substr(0, status_end);
    outcome_->out = answer.substr(size_end + 1, out_size);
    outcome_->err = answer.substr(size_end + 1 + out_size);
  }

  static void TearDownTestSuite() { outcome_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(outcome_.has_value()) << "the demo needs root (mount namespaces)";
  }

  // What the demo printed for one program: from its "== " line to the next.
  static std::string Section(std::string_view program) {
    const std::string& out = outcome_->out;
    size_t begin = out.find("== " + std::string(program) + "\n");
    if (begin == std::string::npos) return "";
    size_t end = out.find("\n== ", begin);
    return out.substr(begin, end == std::string::npos ? std::string::npos : end + 1 - begin);
  }

  static inline std::optional<Outcome> outcome_;
};

// Every program succeeds, the secrets it creates are named with size and
// mode, their content never shows.
TEST_F(DemoTest, ShowsSecretsByNameOnly) {
  const std::string& answer = outcome_->out;
  ASSERT_EQ(outcome_->status, "0") << answer << outcome_->err;
  EXPECT_EQ(outcome_->raw.find("; /var/lib/dbus was created"), std::string::npos)
      << "made /var/lib/dbus";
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

// Each program's outside commands are listed under it, and what the
// stand-ins did shows in the diff: the logger restart the FTP program keeps
// quiet, the port iniparse writes into ch.ini. A stand-in that fails, or
// does nothing, fails this test.
TEST_F(DemoTest, ShowsEveryCommandAndWhatItChanged) {
  ASSERT_EQ(outcome_->status, "0") << outcome_->out << outcome_->err;
  struct Case {
    const char* program;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"zeq_ftp_cfg",
       {"   exit status 0\n",
        "   ran: sed -i '/stop/s/^/#/' /etc/rsyslog.d/40-module-log.conf\n",
        "   ran: systemctl restart rsyslog.service\n",
        "   +#:programname, isequal, \"smbftpd\" stop\n"}},
      {"zeq_nginx_cfg",
       {"   exit status 0\n",
        "   ran: iniparse -a -f /etc/ch.ini -s web -k local_port -v 8080\n",
        "   +++ /etc/ch.ini\t",
        "   -local_port = 80\n   +local_port = 8080\n",
        "   ran: sed -i '$!{"}},
      {"zeq_sftp_cfg", {"   exit status 0\n   (ran no outside command)\n", "   +Port 2222\n"}},
  };
  for (const Case& c : cases) {
    std::string section = Section(c.program);
    for (const std::string& text : c.shown) {
      EXPECT_NE(section.find(text), std::string::npos)
          << c.program << " should show " << text << "\n" << outcome_->out;
    }
  }
  EXPECT_EQ(outcome_->out.find("   failed: "), std::string::npos) << outcome_->out;
}

}  // namespace
}  // namespace zeq::testing
