// The programs' staged runs, as built, in the sandbox: the daemon's checker
// judges the new files before any is installed (stub checkers bound over the
// checker's path, and the real nginx and testparm), and a run that fails
// leaves every file as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/sandbox.h"

namespace zeq {
namespace {

namespace fs = std::filesystem;
using testing::IsFatalLine;
using testing::RunResult;
using testing::Sandbox;

// What the C library and the checkers read from the sandbox's /etc.
const std::set<std::string> kLibraryFiles = {"passwd", "group", "nsswitch.conf"};

// Every file under root with its content and bits, to see that nothing at
// all changed, and that no file was left behind.
std::map<std::string, std::string> Files(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.path().parent_path() == fs::path(root).parent_path() / "etc" &&
        kLibraryFiles.contains(item.path().filename().string())) {
      continue;
    }
    if (item.is_symlink() || !item.is_regular_file()) {
      files[item.path().string().substr(root.size())] = item.is_directory() ? "<dir>" : "<other>";
      continue;
    }
    auto perms = static_cast<unsigned>(fs::status(item.path()).permissions());
    files[item.path().string().substr(root.size())] =
        std::to_string(perms) + ":" + testing::ReadText(item.path().string());
  }
  return files;
}

constexpr char kSftpConf[] = "ssh/sftpd_config";
constexpr char kSshd[] = "/usr/sbin/sshd";
constexpr char kSshdCall[] = "[-t][-f][/etc/ssh/sftpd_config]";

// The checker's verdicts, with a stub bound over the daemon's checker. The
// stub keeps what it saw of the configuration, one copy per call.
struct CheckCase {
  const char* name;
  std::string stub;  // its bash body; empty: a file that is not executable
  std::vector<std::string> args;
  int status;
  bool installed;
  std::vector<std::string> calls;  // the stub's calls
  std::string message;             // the fatal text; empty: silent success
};

// The checker has /run, /var and /tmp of its own, where what it writes
// vanishes with it, the sandbox's call records included: a stub checker
// writes to /dev/shm instead.
std::string ShmPath(const std::string& name) {
  return "/dev/shm/zeq-check-" + name + "-" + std::to_string(::getpid());
}

std::string RecordCall(const std::string& path) {
  return "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> '" + path + "'\n";
}

std::vector<std::string> RecordedCalls(const std::string& path) {
  std::vector<std::string> calls;
  if (!testing::PathExists(path)) return calls;
  std::istringstream in(testing::ReadText(path));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

TEST(CheckBeforeInstall, DecisionTable) {
  if (!testing::CanUseNamespaces()) return;
  const std::string saw_path = ShmPath("saw"), calls_path = ShmPath("calls");
  const std::string saw = RecordCall(calls_path) + "cat /etc/ssh/sftpd_config >> '" + saw_path + "'\n";
  const std::string bad_port = "grep -q '^Port 2222' /etc/ssh/sftpd_config && "
                               "{ echo 'line 2: Bad port' >&2; exit 255; }\nexit 0";
  const std::string refused =
      "/usr/sbin/sshd -t -f /etc/ssh/sftpd_config: rejected the new configuration; nothing "
      "changed:\nline 2: Bad port";
  const CheckCase cases[] = {
      {"accepted", saw + "exit 0", {}, 0, true, {kSshdCall}, ""},
      {"rejects the new file only", saw + bad_port, {}, 1, false, {kSshdCall, kSshdCall}, refused},
      {"rejects the current file too", saw + "echo 'no host keys' >&2; exit 255", {}, 0, true,
       {kSshdCall, kSshdCall}, ""},
      {"not an executable file", "", {}, 0, true, {}, ""},
      {"--no-check", saw + bad_port, {"--no-check"}, 0, true, {}, ""},
      {"overstays", saw + "sleep 60", {}, 1, false, {kSshdCall},
       "/usr/sbin/sshd -t -f /etc/ssh/sftpd_config: did not finish within 10 seconds; "
       "nothing changed"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    sb.WriteEtc("xol/config/ftp.json", R"({"sftp_port":2222})");
    const std::string before = "# sftp\nPort 22\nSubsystem sftp internal-sftp\n";
    sb.WriteEtc(kSftpConf, before);
    std::string stub = sb.StubDir() + "/sshd-check";
    if (c.stub.empty()) {
      testing::WriteText(stub, "#!/bin/sh\nexit 1\n", 0644);
    } else {
      sb.Stub("sshd-check", c.stub);
    }
    ::unlink(saw_path.c_str());
    ::unlink(calls_path.c_str());
    auto start = std::chrono::steady_clock::now();
    RunResult run = sb.Run("zeq_sftp_cfg", {.args = c.args, .binds = {{stub, kSshd}}});
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.message.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(IsFatalLine(run.err, c.message)) << run.err;
    }
    const std::string after = "# sftp\nPort 2222\nSubsystem sftp internal-sftp\n";
    EXPECT_EQ(sb.ReadEtc(kSftpConf), c.installed ? after : before);
    EXPECT_EQ(RecordedCalls(calls_path), c.calls);
    // The first call judged the new file, in place of the live one.
    if (!c.calls.empty()) {
      std::string seen = testing::ReadText(saw_path);
      EXPECT_TRUE(seen.starts_with(after)) << seen;
      if (c.calls.size() == 2) {
        EXPECT_EQ(seen, after + before);
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    ::unlink(saw_path.c_str());
    ::unlink(calls_path.c_str());
  }
}

// A checker that sees the candidate sees it as the daemon will: in place,
// with the includes beside it, while the live folder shows none of it.
TEST(CheckBeforeInstall, CandidatesAreInPlaceOnlyForTheChecker) {
  if (!testing::CanUseNamespaces()) return;
  Sandbox sb;
  sb.WriteEtc("xol/config/routine.json", R"({"http_port":8080,"http_redirect":true,"https_port":8443})");
  sb.WriteEtc("nginx/nginx.conf", "# HTTP server\n    listen 80;\n# HTTP server\n");
  sb.WriteEtc("nginx/nginx-http.conf", "server_tokens off;\n");
  sb.Stub("iniparse");
  // The stub lists the live folder through the sandbox's own path, which no
  // overlay of the run covers, and reads the candidates through /etc.
  const std::string saw = ShmPath("saw"), live = ShmPath("live");
  sb.Stub("nginx-check", "cat /etc/nginx/nginx.conf /etc/nginx/nginx-ipv6.conf "
                         "/etc/nginx/nginx-http-rewrite.conf > '" + saw + "'\n"
                         "ls '" + sb.Etc("nginx") + "' > '" + live + "'\nexit 0");
  RunResult run = sb.Run("zeq_nginx_cfg", {.binds = {{sb.StubDir() + "/nginx-check", "/usr/sbin/nginx"}}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(testing::ReadText(saw),
            "# HTTP server\n\tlisten\t8080;\n# HTTP server\n"
            "listen [::]:8080 ipv6only=on;"
            "rewrite ^(.*)$ https://$host:8443$1 permanent;");
  EXPECT_EQ(testing::ReadText(live), "nginx-http.conf\nnginx.conf\n");
  ::unlink(saw.c_str());
  ::unlink(live.c_str());
  // iniparse ran after the install, and only then.
  EXPECT_EQ(sb.Calls("iniparse").size(), 1u);
}

// ---- The real checkers ----

void CopyLibraryFiles(const Sandbox& sb) {
  for (const char* f : {"passwd", "group", "nsswitch.conf"}) {
    fs::copy_file(std::string("/etc/") + f, sb.Etc(f), fs::copy_options::overwrite_existing);
  }
}

// nginx refuses one port taken twice in a server; the region's two listen
// lines both become the new port.
TEST(CheckBeforeInstall, RealNginxRejectsADuplicateListen) {
  if (!testing::CanUseNamespaces()) return;
  Sandbox sb;
  CopyLibraryFiles(sb);
  std::string temp;
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    sb.MakeEtcDir(std::string("nginx/tmp/") + kind);
    temp += std::string("  ") + kind + "_temp_path /etc/nginx/tmp/" + kind + ";\n";
  }
  sb.WriteEtc("nginx/nginx.conf",
              // nginx -t makes the pid file: outside /etc, which must stay as it was.
              "pid " + sb.Etc("../nginx.pid") + ";\nevents {}\nhttp {\n  access_log off;\n" + temp +
                  "  include /etc/nginx/nginx-http.conf;\n"
                  "  # HTTP server\n  server {\n    listen 80;\n    listen 8080;\n"
                  "    include /etc/nginx/nginx-http-rewrite.conf;\n  }\n  # HTTP server\n}\n");
  sb.WriteEtc("nginx/nginx-http.conf", "server_tokens off;\n");
  sb.WriteEtc("nginx/nginx-http-rewrite.conf", "");
  sb.WriteEtc("ch.ini", "[web]\nlocal_port = 80\n");
  sb.Stub("iniparse");

  sb.WriteEtc("xol/config/routine.json", R"({"http_port":9090})");
  auto before = Files(sb.Etc(""));
  // A refusal also says that nginx accepts the current files.
  RunResult run = sb.Run("zeq_nginx_cfg");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.find("/usr/sbin/nginx -t -q: rejected the new configuration; nothing "
                           "changed:\n") != std::string::npos) << run.err;
  EXPECT_NE(run.err.find("duplicate listen"), std::string::npos) << run.err;
  EXPECT_EQ(Files(sb.Etc("")), before);
  EXPECT_TRUE(sb.Calls("iniparse").empty());
  // Without the check the change goes in.
  EXPECT_EQ(sb.Run("zeq_nginx_cfg", {.args = {"--no-check"}}).status, 0);
  EXPECT_NE(sb.ReadEtc("nginx/nginx.conf").find("\tlisten\t9090;\n\tlisten\t9090;"), std::string::npos);
}

TEST(CheckBeforeInstall, RealTestparmRejectsAnInvalidCustomizedOption) {
  if (!testing::CanUseNamespaces()) return;
  Sandbox sb;
  CopyLibraryFiles(sb);
  // testparm wants its state folders; the sandbox's /var/lib is empty.
  std::string folders;
  for (const char* kind : {"state directory", "cache directory", "lock directory",
                           "pid directory", "private dir", "ncalrpc dir"}) {
    std::string dir = std::string("samba/var/") + kind;
    std::replace(dir.begin(), dir.end(), ' ', '-');
    sb.MakeEtcDir(dir);
    folders += std::string("  ") + kind + " = /etc/" + dir + "\n";
  }
  sb.WriteEtc("samba/smb.conf", "[global]\n" + folders + "  include = /etc/samba/smb-extend.conf\n");
  sb.WriteEtc("samba/smb-extend.conf", "workgroup = OLD\ninclude = /etc/samba/smb-customize.conf\n");
  sb.WriteEtc("samba/smb-customize.conf", "[Global]\noplocks = yes\n");
  sb.WriteEtc("xol/config/smb.json",
              R"({"work_group":"NEW","is_customize_conf":1,"customize_conf":["oplocks = maybe"]})");
  auto before = Files(sb.Etc(""));
  RunResult run = sb.Run("zeq_samba_cfg");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("/usr/bin/testparm -s: rejected the new configuration; nothing changed:\n"),
            std::string::npos) << run.err;
  EXPECT_NE(run.err.find("value is not boolean"), std::string::npos) << run.err;
  EXPECT_EQ(Files(sb.Etc("")), before);
  // A valid value goes in, checked.
  sb.WriteEtc("xol/config/smb.json",
              R"({"work_group":"NEW","is_customize_conf":1,"customize_conf":["oplocks = no"]})");
  RunResult good = sb.Run("zeq_samba_cfg");
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_NE(sb.ReadEtc("samba/smb-customize.conf").find("oplocks = no"), std::string::npos);
}

// ---- A failed run changes nothing ----

TEST(FailedRun, ChangesNothing) {
  if (!testing::CanUseNamespaces()) return;
  {
    SCOPED_TRACE("rsync: a password sealed on another machine");
    Sandbox sb;
    sb.WriteEtc("machine-id", "0123456789abcdef0123456789abcdef\n");
    sb.WriteEtc("rsyncd-extend.conf", "uid = old\nport = 873\n");
    // Sealed for the demo machine, not this one.
    sb.WriteEtc("xol/config/rsync.json",
                R"({"port":8873,"auth_users":"backup","user_name":"rsyncd","user_group":"users",)"
                R"("pwd":"AGCM1:e2upzLXtMoTb7Uz6Q/psOtDCiuaElmjmgQX1z65ERzfyGM6Fas3hdw=="})");
    auto before = Files(sb.Etc(""));
    RunResult run = sb.Run("zeq_rsync_cfg");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(Files(sb.Etc("")), before);
  }
  {
    SCOPED_TRACE("nginx: no nginx.conf");
    Sandbox sb;
    sb.WriteEtc("nginx/nginx-ipv6.conf", "listen [::]:80 ipv6only=on;");
    sb.WriteEtc("xol/config/routine.json", R"({"http_port":8080})");
    sb.Stub("iniparse");
    auto before = Files(sb.Etc(""));
    RunResult run = sb.Run("zeq_nginx_cfg");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(Files(sb.Etc("")), before);
    EXPECT_TRUE(sb.Calls("iniparse").empty());
  }
  {
    SCOPED_TRACE("nginx: the last file of the install is locked by another writer");
    Sandbox sb;
    sb.WriteEtc("nginx/nginx.conf", "# HTTP server\n    listen 80;\n# HTTP server\n");
    sb.WriteEtc("nginx/nginx-ipv6.conf", "listen [::]:80 ipv6only=on;");
    sb.WriteEtc("nginx/nginx-http.conf", "server_tokens off;\n");
    sb.WriteEtc("xol/config/routine.json", R"({"http_port":8080,"http_redirect":true})");
    sb.Stub("iniparse");
    // Files are installed in name order; nginx.conf comes last.
    sb.WriteEtc("nginx/nginx.conf.config_tmp", "");
    // Read first: closing any handle of the file would drop the lock.
    auto before = Files(sb.Etc(""));
    int fd = ::open(sb.Etc("nginx/nginx.conf.config_tmp").c_str(), O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
    RunResult run = sb.Run("zeq_nginx_cfg", {.args = {"--no-check"}});
    ::close(fd);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("lock file fd failed"), std::string::npos) << run.err;
    EXPECT_EQ(Files(sb.Etc("")), before);
    EXPECT_TRUE(sb.Calls("iniparse").empty());
  }
}

}  // namespace
}  // namespace zeq
