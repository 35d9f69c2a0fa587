// The programs as built, with other writers at work: a hand edit of a live
// file while a staged run is under way is never overwritten, and two runs
// of one program never interleave, so the newer settings document wins.
//
// A stub checker pauses a run at its check (where a staged run spends most
// of its time) by asking the test over a loopback connection, so the test
// acts at that moment and nowhere else; the stub's own file writes would
// land in the checker's private view, not in the live folder.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <string>

#include "testing/sandbox.h"

namespace zeq {
namespace {

using testing::RunResult;
using testing::Sandbox;

constexpr char kConf[] = "ssh/sftpd_config";
constexpr char kSettings[] = "xol/config/ftp.json";
constexpr char kSshd[] = "/usr/sbin/sshd";

// A loopback listener; each stub call connects, says where it is, and waits
// for the test's answer.
class Pauser {
 public:
  Pauser() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~Pauser() { ::close(fd_); }

  // The stub checker's body: waits for the test, then accepts.
  std::string Stub() const {
    return "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port_) +
           "\necho paused >&3\nread -r answer <&3\nexit 0\n";
  }

  // Takes calls one after another, doing act at each pause, until act
  // returns false or no call came within 20 seconds; the count of calls.
  int Serve(const std::function<bool(int call)>& act) const {
    int calls = 0;
    for (;;) {
      timeval wait{.tv_sec = 20, .tv_usec = 0};
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(fd_, &ready);
      if (::select(fd_ + 1, &ready, nullptr, nullptr, &wait) <= 0) return calls;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return calls;
      char line[16];
      (void)!::read(conn, line, sizeof line);
      bool more = act(++calls);
      (void)!::write(conn, "go\n", 3);
      ::close(conn);
      if (!more) return calls;
    }
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct SftpBox {
  Sandbox box;
  std::string stub = box.StubDir() + "/sshd-pause";
  explicit SftpBox(const Pauser& pauser) {
    box.WriteEtc(kSettings, R"({"sftp_port":2222})");
    box.WriteEtc(kConf, "Port 22\nSubsystem sftp internal-sftp\n");
    box.Stub("sshd-pause", pauser.Stub());
  }
  RunResult Run() const { return box.Run("zeq_sftp_cfg", {.binds = {{stub, kSshd}}}); }
  void HandEdit() const {
    box.WriteEtc(kConf, box.ReadEtc(kConf) + "# added by hand\n");
  }
};

// One hand edit while the run is paused: the run starts again from the
// edited file, so both the edit and the settings land.
TEST(ConcurrentWriter, HandEditDuringTheRunSurvives) {
  if (!testing::CanUseNamespaces()) return;
  Pauser pauser;
  SftpBox sftp(pauser);
  auto served = std::async(std::launch::async, [&] {
    return pauser.Serve([&](int call) {
      if (call == 1) sftp.HandEdit();
      return call < 2;
    });
  });
  RunResult run = sftp.Run();
  EXPECT_EQ(served.get(), 2);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(sftp.box.ReadEtc(kConf), "Port 2222\nSubsystem sftp internal-sftp\n# added by hand\n");
}

// A file that keeps changing under every try: the run gives up, names the
// file, and leaves the writer's last content.
TEST(ConcurrentWriter, FileThatKeepsChangingFailsTheRunCleanly) {
  if (!testing::CanUseNamespaces()) return;
  Pauser pauser;
  SftpBox sftp(pauser);
  auto served = std::async(std::launch::async, [&] {
    return pauser.Serve([&](int) {
      sftp.HandEdit();
      return true;
    });
  });
  RunResult run = sftp.Run();
  EXPECT_EQ(served.get(), 3);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(testing::IsFatalLine(
      run.err, "/etc/ssh/sftpd_config: changed by another writer during the run; nothing changed"))
      << run.err;
  EXPECT_EQ(sftp.box.ReadEtc(kConf), "Port 22\nSubsystem sftp internal-sftp\n# added by hand\n"
                                     "# added by hand\n# added by hand\n");
}

// A second run started while the first is paused waits for it, then reads
// the newer document: the newer settings win.
TEST(ConcurrentWriter, SecondRunWaitsAndTheNewerDocumentWins) {
  if (!testing::CanUseNamespaces()) return;
  Pauser pauser;
  SftpBox sftp(pauser);
  std::future<RunResult> second;
  auto served = std::async(std::launch::async, [&] {
    return pauser.Serve([&](int call) {
      if (call == 1) {
        sftp.box.WriteEtc(kSettings, R"({"sftp_port":3333})");
        second = std::async(std::launch::async, [&] { return sftp.Run(); });
        // The second run is under way before the first goes on.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      return call < 2;
    });
  });
  RunResult first = sftp.Run();
  EXPECT_EQ(served.get(), 2);
  EXPECT_EQ(first.status, 0) << first.err;
  RunResult later = second.get();
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(sftp.box.ReadEtc(kConf), "Port 3333\nSubsystem sftp internal-sftp\n");
}

// Staging mounts are private even where / is shared with a peer namespace
// (mounts made in either would appear in both): a process in the program's
// first namespace sees no tmpfs and no overlay while the run is staged.
TEST(OtherProcesses, SharedRootSeesNoStagingMount) {
  if (!testing::CanUseNamespaces()) return;
  Pauser pauser;
  SftpBox sftp(pauser);
  const std::string peer = "/dev/shm/zeq-peer-" + std::to_string(::getpid());
  std::string seen;
  auto served = std::async(std::launch::async, [&] {
    return pauser.Serve([&](int) {
      std::string pid = testing::ReadText(peer);
      seen = testing::ReadText("/proc/" + pid.substr(0, pid.size() - 1) + "/mountinfo");
      return false;
    });
  });
  RunResult run = sftp.box.Run(
      "zeq_sftp_cfg",
      {.binds = {{sftp.stub, kSshd}},
       .setup = "mount --make-rshared /\nsleep 30 </dev/null >/dev/null 2>&1 & echo $! > '" + peer + "'"});
  EXPECT_EQ(served.get(), 1);
  std::string pid = testing::ReadText(peer);
  ::kill(std::stoi(pid), SIGKILL);
  ::unlink(peer.c_str());
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_NE(seen.find(" /etc "), std::string::npos) << seen;
  EXPECT_EQ(seen.find("zeq-cfg."), std::string::npos) << seen;
  EXPECT_EQ(seen.find(" overlay "), std::string::npos) << seen;
}

// A run that cannot get its program's lock in time fails and changes nothing.
TEST(ConcurrentWriter, RunThatWaitsTooLongFails) {
  if (!testing::CanUseNamespaces()) return;
  Sandbox box;
  box.WriteEtc(kSettings, R"({"sftp_port":2222})");
  box.WriteEtc(kConf, "Port 22\n");
  RunResult run = box.Run(
      "zeq_sftp_cfg",
      {.setup = "mkdir -p /var/lib/zeq-cfg\n"
                "exec 9>/var/lib/zeq-cfg/zeq_sftp_cfg.lock\nflock 9"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(testing::IsFatalLine(run.err,
                                   "/var/lib/zeq-cfg/zeq_sftp_cfg.lock: another run of "
                                   "zeq_sftp_cfg did not end within 30 seconds; nothing changed"))
      << run.err;
  EXPECT_EQ(box.ReadEtc(kConf), "Port 22\n");
}

}  // namespace
}  // namespace zeq
