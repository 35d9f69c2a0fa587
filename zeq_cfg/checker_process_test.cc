// The daemon's checker as a process of the built programs, in the sandbox:
// a wait that fails is never read as a verdict, what the checker says
// reaches standard error escaped, its side files stay in its own view, and
// it never outlives the program. Stand-in checkers are bound over the
// checker's path; they report to /dev/shm, which their private view leaves
// shared.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/sandbox.h"

namespace zeq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunResult;
using testing::Sandbox;

constexpr char kSftpConf[] = "ssh/sftpd_config";
constexpr char kSshd[] = "/usr/sbin/sshd";

// A probe path of this test process, removed at the end of the scope.
class Probe {
 public:
  explicit Probe(const std::string& stem)
      : path_(stem + "-zeq-probe-" + std::to_string(::getpid())) {}
  ~Probe() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& item : fs::recursive_directory_iterator(folder, ec)) {
    names.push_back(item.path().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A parent that ignores SIGCHLD passes that on to the program, whose
// children then vanish unwaited: the wait for the checker fails. That
// failure must fail the run, never pass for the checker's verdict. The
// sandbox starts the program through /usr/bin/env; a wrapper bound over it
// starts the real env with SIGCHLD ignored.
TEST(CheckerProcess, FailedWaitFailsTheRunAndChangesNothing) {
  if (!testing::CanUseNamespaces()) return;
  Sandbox sb;
  const std::string before = "Port 22\nSubsystem sftp internal-sftp\n";
  sb.WriteEtc(kSftpConf, before);
  sb.WriteEtc("xol/config/ftp.json", R"({"sftp_port":2222})");
  // Builtins only: the stand-in's own children would vanish unwaited too.
  sb.Stub("sshd-check",
          "while read -r line; do [[ $line == 'Port 2222' ]] && "
          "{ echo 'line 1: Bad port' >&2; exit 255; }; done < /etc/ssh/sftpd_config\nexit 0");
  const std::string env_copy = sb.Etc("../env-real");
  fs::copy_file("/usr/bin/env", env_copy);
  const std::string wrapper = sb.Etc("../env-ignoring-sigchld");
  testing::WriteText(wrapper, "#!/bin/sh\nexec '" + env_copy + "' --ignore-signal=CHLD \"$@\"\n",
                     0755);
  RunResult run = sb.Run("zeq_sftp_cfg", {.binds = {{sb.StubDir() + "/sshd-check", kSshd},
                                                    {wrapper, "/usr/bin/env"}}});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("/usr/sbin/sshd -t -f /etc/ssh/sftpd_config: wait "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(": no child processes"), std::string::npos) << run.err;
  EXPECT_EQ(sb.ReadEtc(kSftpConf), before);
}

// testparm repeats a bad value in its refusal; control characters in it
// reach the program's standard error escaped, never raw.
TEST(CheckerProcess, RealTestparmsRefusalIsEscaped) {
  if (!testing::CanUseNamespaces()) return;
  Sandbox sb;
  for (const char* f : {"passwd", "group", "nsswitch.conf"}) {
    fs::copy_file(std::string("/etc/") + f, sb.Etc(f), fs::copy_options::overwrite_existing);
  }
  // testparm wants its state folders; the sandbox's /var/lib is empty.
  std::string folders;
  for (const char* kind : {"state directory", "cache directory", "lock directory",
                           "pid directory", "private dir", "ncalrpc dir"}) {
    std::string dir = "samba/var/" + std::to_string(folders.size());
    sb.MakeEtcDir(dir);
    folders += std::string("  ") + kind + " = /etc/" + dir + "\n";
  }
  sb.WriteEtc("samba/smb.conf", "[global]\n" + folders + "  include = /etc/samba/smb-extend.conf\n");
  sb.WriteEtc("samba/smb-extend.conf", "include = /etc/samba/smb-customize.conf\n");
  sb.WriteEtc("samba/smb-customize.conf", "[Global]\noplocks = yes\n");
  sb.WriteEtc("xol/config/smb.json",
              R"({"is_customize_conf":1,"customize_conf":["oplocks = \u001b[31mX\u0007"]})");
  RunResult run = sb.Run("zeq_samba_cfg");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("(\\x1b[31mX\\x07): value is not boolean"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find_first_of("\x1b\x07"), std::string::npos) << run.err;
  EXPECT_EQ(sb.ReadEtc("samba/smb-customize.conf"), "[Global]\noplocks = yes\n");
}

// A process as /proc/PID/stat shows it; its start time tells a new process
// under a reused number from the one recorded.
struct ProcStat {
  long pid = 0;
  long ppid = 0;
  char state = '?';
  unsigned long long start = 0;
};

std::optional<ProcStat> ParseStat(const std::string& line) {
  size_t paren = line.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  ProcStat st;
  st.pid = std::atol(line.c_str());
  std::istringstream rest(line.substr(paren + 2));
  rest >> st.state >> st.ppid;
  std::string skip;
  for (int field = 5; field < 22 && rest; ++field) rest >> skip;  // fields 5..21
  rest >> st.start;
  if (!rest || st.pid <= 0) return std::nullopt;
  return st;
}

std::optional<ProcStat> ReadStat(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::string text = testing::ReadText(path);
  return ParseStat(text.substr(0, text.find('\n')));
}

// True once the recorded process has ended: gone, a zombie, or its number
// taken by another process.
bool Ended(const ProcStat& recorded) {
  auto now = ReadStat("/proc/" + std::to_string(recorded.pid) + "/stat");
  return !now || now->start != recorded.start || now->state == 'Z' || now->state == 'X';
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// However the program ends, its checker and all the checker started end
// with it, within 5 seconds: a hanging stand-in that started a grandchild
// in a session of its own. Each records its /proc/self/stat line (/proc is
// the host's, so the numbers are the host's; the checker's parent is the
// program).
TEST(CheckerProcess, CheckerEndsWithTheProgram) {
  if (!testing::CanUseNamespaces()) return;
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    Sandbox sb;
    sb.WriteEtc(kSftpConf, "Port 22\n");
    sb.WriteEtc("xol/config/ftp.json", R"({"sftp_port":2222})");
    Probe checker_rec("/dev/shm/checker"), grandchild_rec("/dev/shm/grandchild");
    // The killed program cannot remove its staging folder: the stand-in
    // names it (the one mounted in its namespace) for the test to remove.
    Probe area_rec("/dev/shm/area");
    sb.Stub("sshd-check",
            "grep -o ' /run/zeq-cfg[.][^ ]*' /proc/self/mountinfo | head -n 1 | tr -d ' ' > " +
                area_rec.Path() + "\n"
                "setsid bash -c 'read -r s < /proc/self/stat; echo \"$s\" > " +
                grandchild_rec.Path() + "; exec sleep 300' </dev/null >/dev/null 2>&1 &\n"
                "read -r s < /proc/self/stat; echo \"$s\" > " + checker_rec.Path() +
                "\nsleep 300");
    RunResult run;
    std::thread program(
        [&] { run = sb.Run("zeq_sftp_cfg", {.binds = {{sb.StubDir() + "/sshd-check", kSshd}}}); });
    bool recorded = WaitFor(
        [&] { return ReadStat(checker_rec.Path()) && ReadStat(grandchild_rec.Path()); }, 30s);
    auto checker = ReadStat(checker_rec.Path());
    auto grandchild = ReadStat(grandchild_rec.Path());
    if (checker) ::kill(static_cast<pid_t>(checker->ppid), sig);
    program.join();
    auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(recorded && checker && grandchild) << run.err;
    EXPECT_EQ(run.status, 128) << run.err;
    bool gone = WaitFor([&] { return Ended(*checker) && Ended(*grandchild); }, 5s);
    EXPECT_TRUE(gone) << "checker ended: " << Ended(*checker)
                      << ", grandchild ended: " << Ended(*grandchild);
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 6s);
    // Whatever is left is ours to end.
    for (const ProcStat& p : {*checker, *grandchild}) {
      if (!Ended(p)) ::kill(static_cast<pid_t>(p.pid), SIGKILL);
    }
    std::string area = testing::ReadText(area_rec.Path());
    area = area.substr(0, area.find('\n'));
    EXPECT_TRUE(area.starts_with("/run/zeq-cfg.")) << area;
    if (area.starts_with("/run/zeq-cfg.")) ::rmdir(area.c_str());
  }
}

// The real nginx -t makes its pid file, opens its logs and makes its temp
// folders; none of it may reach the machine. The configuration points them
// at probes: the pid file in /run, temp folders in /var/tmp, and the logs
// in /var/log/nginx, over which a folder of the test is mounted, so that
// they lie on a mount below /var. One run is refused (nginx runs twice,
// accepting the live files the second time), one preview passes.
TEST(CheckerProcess, RealNginxLeavesNoSideFiles) {
  if (!testing::CanUseNamespaces()) return;
  Sandbox sb;
  for (const char* f : {"passwd", "group", "nsswitch.conf"}) {
    fs::copy_file(std::string("/etc/") + f, sb.Etc(f), fs::copy_options::overwrite_existing);
  }
  Probe pid_file("/run/nginx"), temp("/var/tmp/nginx");
  fs::create_directories(temp.Path());
  const std::string logs = sb.Etc("../logs");
  fs::create_directories(logs);
  const auto host_logs = Listing("/var/log/nginx");
  std::string conf = "pid " + pid_file.Path() + ";\nerror_log /var/log/nginx/error.log;\n"
                     "events {}\nhttp {\n  access_log /var/log/nginx/access.log;\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += std::string("  ") + kind + "_temp_path " + temp.Path() + "/" + kind + ";\n";
  }
  conf += "  include /etc/nginx/nginx-http.conf;\n"
          "  # HTTP server\n  server {\n    listen 80;\n    listen 8080;\n"
          "    include /etc/nginx/nginx-http-rewrite.conf;\n  }\n  # HTTP server\n}\n";
  sb.WriteEtc("nginx/nginx.conf", conf);
  sb.WriteEtc("nginx/nginx-http.conf", "server_tokens off;\n");
  sb.WriteEtc("nginx/nginx-http-rewrite.conf", "");
  sb.WriteEtc("ch.ini", "[web]\nlocal_port = 80\n");
  sb.Stub("iniparse");
  const Sandbox::Options options = {.binds = {{logs, "/var/log/nginx"}}};

  sb.WriteEtc("xol/config/routine.json", R"({"http_port":9090})");
  RunResult refused = sb.Run("zeq_nginx_cfg", options);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("duplicate listen"), std::string::npos) << refused.err;
  Sandbox::Options preview = options;
  preview.args = {"--dry-run"};
  const std::string second_listen = "    listen 8080;\n";
  conf.erase(conf.find(second_listen), second_listen.size());
  sb.WriteEtc("nginx/nginx.conf", conf);
  RunResult passed = sb.Run("zeq_nginx_cfg", preview);
  EXPECT_EQ(passed.status, 0) << passed.err;
  EXPECT_NE(passed.out.find("change /etc/nginx/nginx.conf"), std::string::npos) << passed.out;

  EXPECT_FALSE(testing::PathExists(pid_file.Path()));
  EXPECT_EQ(Listing(temp.Path()), std::vector<std::string>{});
  EXPECT_EQ(Listing(logs), std::vector<std::string>{});
  EXPECT_EQ(Listing("/var/log/nginx"), host_logs);
}

}  // namespace
}  // namespace zeq
