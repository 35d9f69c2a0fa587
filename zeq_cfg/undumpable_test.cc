// The programs that hold secrets, run as built in the sandbox with a probe
// preloaded: every read of a settings document or password and every write
// of a secret happens while the process is not dumpable, so a crash there
// cannot leave the secret in a core file.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/sandbox.h"

namespace zeq {
namespace {

using testing::Sandbox;

constexpr char kProbe[] = ZEQ_DUMPABLE_PROBE;
constexpr char kMachine[] = "0123456789abcdef0123456789abcdef\n";

struct SecretCase {
  std::string program;
  std::vector<std::pair<std::string, std::string>> etc;  // files under /etc
  std::vector<std::string> args;
  std::string stdin_rel;  // a file under /etc as standard input (watched too), or ""
  // Path prefixes the run must read or write, each only while undumpable.
  std::vector<std::string> watched;
};

const std::vector<SecretCase> kCases = {
    {"zeq_rsync_cfg",
     {{"xol/config/rsync.json", R"({"auth_users": "a", "pwd": "pw"})"},
      {"rsyncd-extend.conf", ""},
      {"machine-id", kMachine}},
     {},
     "",
     {"/etc/xol/config/rsync.json", "/etc/rsyncd.passwd"}},
    // Run as root, the FTP program also makes the key pair under /etc/base.
    {"zeq_ftp_cfg",
     {{"xol/config/ftp.json", "{}"}, {"smbftpd/smbftpd.conf", "Port 21\n"}},
     {},
     "",
     {"/etc/xol/config/ftp.json", "/etc/base/"}},
    {"zeq_seal",
     {{"machine-id", kMachine}, {"zeq-seal-input", "pw\n"}},
     {"rsync/v1/password"},
     "zeq-seal-input",
     {}},
};

TEST(Undumpable, SecretsAreOnlyHandledWhileNotDumpable) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  for (const SecretCase& c : kCases) {
    SCOPED_TRACE(c.program);
    Sandbox box;
    for (const auto& [rel, content] : c.etc) box.WriteEtc(rel, content);
    testing::ScratchDir scratch;
    const std::string log = scratch / "probe.log";
    // Standard input is opened outside the namespace: its path is the host's.
    const std::string input = c.stdin_rel.empty() ? "" : box.Etc(c.stdin_rel);
    std::vector<std::string> watched = c.watched;
    if (!input.empty()) watched.push_back(input);
    std::string watch;
    for (const std::string& prefix : watched) watch += (watch.empty() ? "" : ":") + prefix;
    testing::RunResult run = box.Run(
        c.program, {.stdin_path = input,
                    .args = c.args,
                    .env = {std::string("LD_PRELOAD=") + kProbe, "ZEQ_PROBE_WATCH=" + watch,
                            "ZEQ_PROBE_LOG=" + log,
                            // A sanitized program would refuse to start with the
                            // probe ahead of its sanitizer runtime.
                            "ASAN_OPTIONS=verify_asan_link_order=0"}});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(testing::PathExists(log)) << "the probe saw no watched file";
    // Each line: the file read or written, then PR_GET_DUMPABLE at that moment.
    std::istringstream lines(testing::ReadText(log));
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.ends_with(" 0")) << line;
      seen.push_back(line);
    }
    for (const std::string& prefix : watched) {
      bool found = false;
      for (const std::string& line : seen) found = found || line.starts_with(prefix);
      EXPECT_TRUE(found) << prefix << " never read or written";
    }
  }
}

}  // namespace
}  // namespace zeq
