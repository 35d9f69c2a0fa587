// The built programs under attack and on a failing machine: FIFOs where
// they read or write, links planted where they write, a full disk under the
// web server's configuration, and standard output on a full device. Each run
// must end, fail with one fatal line naming the file, and leave every other
// file as it was.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/faults.h"
#include "testing/sandbox.h"

namespace zeq {
namespace {

using testing::IsFatalLine;
using testing::RunResult;
using testing::Sandbox;

// A program blocked on a FIFO is killed after this long; none needs it.
constexpr int kKillAfterSeconds = 20;
constexpr char kVictim[] = "victim";
constexpr char kVictimText[] = "a file root may write, not meant to change\n";

// The fatal line ends the run; diagnostics may come before it.
std::string_view LastLine(std::string_view err) {
  std::string_view before_end = err.substr(0, err.empty() ? 0 : err.size() - 1);
  size_t nl = before_end.rfind('\n');
  return nl == std::string_view::npos ? err : err.substr(nl + 1);
}

struct File {
  std::string rel;  // under /etc
  std::string content;
};

struct FifoCase {
  const char* program;
  std::string fifo;          // under /etc
  std::vector<File> files;   // written first
  std::string want_fatal;    // the fatal line's text
};

const FifoCase kFifoCases[] = {
    {"zeq_ftp_cfg", "xol/config/ftp.json", {},
     "open /etc/xol/config/ftp.json: not a regular file"},
    {"zeq_sftp_cfg", "xol/config/ftp.json", {},
     "open /etc/xol/config/ftp.json: not a regular file"},
    {"zeq_samba_cfg", "xol/config/smb.json", {},
     "open /etc/xol/config/smb.json: not a regular file"},
    {"zeq_webdav_cfg", "xol/config/webdev.json", {},
     "open /etc/xol/config/webdev.json: not a regular file"},
    {"zeq_nginx_cfg", "xol/config/routine.json", {},
     "open /etc/xol/config/routine.json: not a regular file"},
    {"zeq_rsync_cfg", "xol/config/rsync.json", {},
     "open /etc/xol/config/rsync.json: not a regular file"},
    {"zeq_nginx_cfg", "nginx/nginx-http-rewrite.conf",
     {{"xol/config/routine.json", "{}"}, {"nginx/nginx-http.conf", "http {}\n"}},
     "open /etc/nginx/nginx-http-rewrite.conf: not a regular file"},
    {"zeq_ftp_cfg", "smbftpd/smbftpd.conf", {{"xol/config/ftp.json", R"({"ftp_port": 2121})"}},
     "WriteConfig1: open /etc/smbftpd/smbftpd.conf: not a regular file"},
    {"zeq_sftp_cfg", "ssh/sftpd_config", {{"xol/config/ftp.json", R"({"sftp_port": 2222})"}},
     "WriteConfig1: open /etc/ssh/sftpd_config: not a regular file"},
    {"zeq_samba_cfg", "samba/smb-extend.conf", {{"xol/config/smb.json", "{}"}},
     "open /etc/samba/smb-extend.conf: not a regular file"},
    {"zeq_webdav_cfg", "webdav_conf.ini", {{"xol/config/webdev.json", "{}"}},
     "open /etc/webdav_conf.ini: not a regular file"},
    {"zeq_rsync_cfg", "rsyncd.passwd",
     {{"machine-id", "5ca1ab1e0ddba11c0ffee0ddf00dcafe\n"},
      {"rsyncd-extend.conf", "port = 22\n"},
      {"xol/config/rsync.json", R"({"auth_users": "alice", "pwd": "pw1"})"}},
     "open /etc/rsyncd.passwd: not a regular file"},
};

TEST(ProgramFifoTest, FatalAtOnceNamingTheFile) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP() << "needs root for the sandbox";
  for (const FifoCase& c : kFifoCases) {
    SCOPED_TRACE(std::string(c.program) + " with a FIFO at /etc/" + c.fifo);
    Sandbox box;
    for (const File& f : c.files) box.WriteEtc(f.rel, f.content);
    box.MakeEtcDir(c.fifo.substr(0, c.fifo.rfind('/') + 1));
    ASSERT_EQ(::mkfifo(box.Etc(c.fifo).c_str(), 0644), 0);
    RunResult run = box.Run(c.program, {.kill_after_seconds = kKillAfterSeconds});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(IsFatalLine(LastLine(run.err), c.want_fatal)) << run.err;
  }
}

// The customized Samba options file is the one file whose failures the run
// absorbs: a FIFO there is left alone with a diagnostic, and the run goes on.
TEST(ProgramFifoTest, CustomizedSambaFileLeftAloneAndTheRunGoesOn) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP() << "needs root for the sandbox";
  Sandbox box;
  box.WriteEtc("xol/config/smb.json", R"({"is_customize_conf": 1, "customize_conf": ["a=b"]})");
  box.WriteEtc("samba/smb-extend.conf", "[global]\n");
  ASSERT_EQ(::mkfifo(box.Etc("samba/smb-customize.conf").c_str(), 0644), 0);
  RunResult run = box.Run("zeq_samba_cfg", {.kill_after_seconds = kKillAfterSeconds});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find(" ERROR "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("/etc/samba/smb-customize.conf: not a regular file"), std::string::npos)
      << run.err;
  struct stat st = {};
  ASSERT_EQ(::lstat(box.Etc("samba/smb-customize.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(testing::PathExists(box.Etc("samba/smb-customize.conf.config_tmp")));
  EXPECT_NE(box.ReadEtc("samba/smb-extend.conf").find("include"), std::string::npos);
}

// A link planted where a program writes, pointing at a file root may write.
struct LinkCase {
  const char* program;
  std::string link;         // under /etc
  std::vector<File> files;  // written first; the last must be left as it was
  std::string want_fatal;
};

const LinkCase kLinkCases[] = {
    {"zeq_samba_cfg", "samba/smb-extend.conf.config_tmp",
     {{"xol/config/smb.json", R"({"work_group": "NEW"})"},
      {"samba/smb-extend.conf", "[global]\nworkgroup = OLD\n"}},
     "open /etc/samba/smb-extend.conf.config_tmp: is a symbolic link"},
    {"zeq_webdav_cfg", "webdav_conf.ini.config_tmp",
     {{"xol/config/webdev.json", R"({"port": 8080})"}, {"webdav_conf.ini", "port = 80\n"}},
     "open /etc/webdav_conf.ini.config_tmp: is a symbolic link"},
    {"zeq_rsync_cfg", "rsyncd.passwd",
     {{"machine-id", "5ca1ab1e0ddba11c0ffee0ddf00dcafe\n"},
      {"rsyncd-extend.conf", "port = 22\n"},
      {"xol/config/rsync.json", R"({"auth_users": "alice", "pwd": "pw1"})"}},
     "open /etc/rsyncd.passwd: is a symbolic link"},
};

TEST(ProgramLinkTest, PlantedTemporaryLinkIsRefused) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP() << "needs root for the sandbox";
  for (const LinkCase& c : kLinkCases) {
    SCOPED_TRACE(std::string(c.program) + " with a link at /etc/" + c.link);
    Sandbox box;
    for (const File& f : c.files) box.WriteEtc(f.rel, f.content);
    box.WriteEtc(kVictim, kVictimText);
    ASSERT_EQ(::symlink("/etc/victim", box.Etc(c.link).c_str()), 0);
    RunResult run = box.Run(c.program);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(IsFatalLine(LastLine(run.err), c.want_fatal)) << run.err;
    EXPECT_EQ(box.ReadEtc(kVictim), kVictimText);
    EXPECT_EQ(testing::ModeOf(box.Etc(kVictim)), 0644u);
    const File& target = c.files.back();
    EXPECT_EQ(box.ReadEtc(target.rel), target.content);
  }
}

// The seal's whole output is the sealed value: losing it is a failure.
TEST(ProgramOutputTest, SealOnAFullDeviceFails) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP() << "needs root for the sandbox";
  Sandbox box;
  box.WriteEtc("machine-id", "5ca1ab1e0ddba11c0ffee0ddf00dcafe\n");
  box.WriteEtc("seal-input", "pw\n");
  RunResult run = box.Run("zeq_seal", {.stdin_path = box.Etc("seal-input"),
                                       .stdout_path = "/dev/full",
                                       .args = {"rsync/v1/password"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(IsFatalLine(run.err, "write standard output: no space left on device")) << run.err;
}

// --help and --version exist to be read: a text that could not be written
// is a failure, as for any tool a script may ask.
TEST(ProgramOutputTest, HelpAndVersionOnAFullDeviceFail) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP() << "needs root for the sandbox";
  for (const char* arg : {"--help", "--version"}) {
    SCOPED_TRACE(arg);
    Sandbox box;
    RunResult run = box.Run("zeq_webdav_cfg", {.stdout_path = "/dev/full", .args = {arg}});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(IsFatalLine(run.err, "write standard output: no space left on device")) << run.err;
  }
}

constexpr char kHttpConf[] = "nginx/nginx-http.conf";

// About 4000 bytes: one page of the small disk, the header line last.
std::string HttpConfNearOnePage() {
  std::string conf;
  while (conf.size() < 3900) conf += "    # keep this comment line as it is, it is not ours\n";
  return conf + "more_set_headers 'Server:old';\n";
}

// The header edit on a disk with no block left: the old file stays whole.
TEST(ProgramFullDiskTest, ServerHeaderEditKeepsTheOldFile) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP() << "needs root for the sandbox";
  Sandbox box;
  box.MakeEtcDir("nginx");
  const std::string conf = HttpConfNearOnePage();
  // A name long enough that the edited file needs a second page.
  const std::string json = R"({"http_server_name": ")" + std::string(400, 'n') + R"("})";
  box.WriteEtc("xol/config/routine.json", json);
  std::string got = testing::InChild([&]() -> std::string {
    if (!testing::PrivateMounts() || !testing::MountTmpfs(box.Etc("nginx"), 64)) return "no tmpfs";
    box.WriteEtc(kHttpConf, conf);
    box.WriteEtc("nginx/nginx-http-rewrite.conf", "");
    if (!testing::FillDisk(box.Etc("nginx/ballast"))) return "disk not filled";
    RunResult run = box.Run("zeq_nginx_cfg");
    return std::to_string(run.status) + "|" + run.err.substr(std::min<size_t>(20, run.err.size())) +
           "|" + (box.ReadEtc(kHttpConf) == conf ? "old file whole" : "old file changed");
  }, 60);
  EXPECT_EQ(got,
            "1|write /etc/nginx/nginx-http.conf.config_tmp: no space left on device\n|old file whole");
}

// The Samba extension file's folder read-only: the run fails naming the
// temporary file and the extension file stays as it was.
TEST(ProgramReadOnlyTest, SambaExtensionFileKept) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP() << "needs root for the sandbox";
  Sandbox box;
  const std::string extend = "[global]\nworkgroup = OLD\n";
  box.WriteEtc("xol/config/smb.json", R"({"work_group": "NEW"})");
  box.WriteEtc("samba/smb-extend.conf", extend);
  std::string got = testing::InChild([&]() -> std::string {
    std::string dir = box.Etc("samba");
    if (!testing::PrivateMounts() || ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        !testing::RemountReadOnly(dir)) {
      return "no read-only mount";
    }
    RunResult run = box.Run("zeq_samba_cfg");
    return std::to_string(run.status) + "|" + std::string(LastLine(run.err)).substr(20);
  }, 60);
  EXPECT_EQ(got, "1|open /etc/samba/smb-extend.conf.config_tmp: read-only file system\n");
  EXPECT_EQ(box.ReadEtc("samba/smb-extend.conf"), extend);
}

}  // namespace
}  // namespace zeq
