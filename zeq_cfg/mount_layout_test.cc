// The programs as built, on the mount layouts appliances have: folders of
// /etc on persistent storage (bind mounts below a folder a run covers), a
// bind-mounted machine-id, the settings documents on a mount of their own,
// mounts nested in mounts, and a folder whose name the overlay's option
// syntax would misread. A staged run must see exactly what a live run sees:
// each result equals the same run's result on a plain /etc, and the
// preview names what the run changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/sandbox.h"

namespace zeq {
namespace {

using testing::Hex;
using testing::IsFatalLine;
using testing::ReadText;
using testing::RunResult;
using testing::Sandbox;
using testing::ScratchDir;
using testing::WriteText;

constexpr char kFtpConf[] = "Port 21\n# kept by hand\nMyOwnKey yes\n";
constexpr char kStale[] = "Port 99\n# the folder under the mount point\n";

// The server file zeq_ftp_cfg leaves for ftp.json on a plain /etc.
std::string FtpOnPlainEtc(bool with_base) {
  Sandbox box;
  box.Stub("systemctl");
  box.WriteEtc("xol/config/ftp.json", R"({"ftp_port":2121})");
  box.WriteEtc("smbftpd/smbftpd.conf", kFtpConf);
  if (with_base) box.MakeEtcDir("base");
  RunResult run = box.Run("zeq_ftp_cfg");
  EXPECT_EQ(run.status, 0) << run.err;
  return box.ReadEtc("smbftpd/smbftpd.conf");
}

// /etc/smbftpd on persistent storage: the live file is the one on the
// mount, not the stale one under its mount point. Without /etc/base the
// run covers /etc as a whole.
TEST(MountLayout, FtpServerFileOnABindMount) {
  if (!testing::CanUseNamespaces()) return;
  for (bool with_base : {true, false}) {
    SCOPED_TRACE(with_base ? "with /etc/base" : "without /etc/base");
    const std::string want = FtpOnPlainEtc(with_base);
    ASSERT_NE(want.find("# kept by hand"), std::string::npos) << want;
    ScratchDir storage;
    WriteText(storage / "smbftpd.conf", kFtpConf);
    Sandbox box;
    box.Stub("systemctl");
    box.WriteEtc("xol/config/ftp.json", R"({"ftp_port":2121})");
    box.WriteEtc("smbftpd/smbftpd.conf", kStale);
    if (with_base) box.MakeEtcDir("base");
    Sandbox::Options options{.setup = "mount --bind '" + storage.Path() + "' /etc/smbftpd"};
    options.args = {"--dry-run"};
    RunResult preview = box.Run("zeq_ftp_cfg", options);
    EXPECT_EQ(preview.status, 0) << preview.err;
    EXPECT_NE(preview.out.find("change /etc/smbftpd/smbftpd.conf\n"), std::string::npos)
        << preview.out;
    options.args = {};
    RunResult run = box.Run("zeq_ftp_cfg", options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadText(storage / "smbftpd.conf"), want);
    EXPECT_EQ(box.ReadEtc("smbftpd/smbftpd.conf"), kStale);
  }
}

std::string SealFor(std::string_view machine, std::string_view password) {
  RunResult run = testing::RunArgv({"/usr/bin/python3", ZEQ_SOURCE_DIR "/tcrypto/reference_seal.py",
                                    "seal", Hex(machine), "rsync/v1/password", Hex(password)});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out.substr(0, run.out.size() - 1);
}

// The machine identity bind-mounted over /etc/machine-id (as on a read-only
// /etc), and the settings documents on a mount of their own, itself on a
// mount: the run opens the password sealed for the mounted identity and
// reads the mounted document.
TEST(MountLayout, RsyncReadsMountedIdentityAndDocument) {
  if (!testing::CanUseNamespaces()) return;
  constexpr char kMachine[] = "0123456789abcdef0123456789abcdef";
  ScratchDir storage;
  WriteText(storage / "machine-id", std::string(kMachine) + "\n");
  WriteText(storage / "xol/config/rsync.json",
            R"({"auth_users":"backup","pwd":")" + SealFor(kMachine, "s3cret") + R"("})");
  Sandbox box;
  box.WriteEtc("machine-id", "ffffffffffffffffffffffffffffffff\n");  // under the mount point
  box.MakeEtcDir("xol/config");
  box.WriteEtc("rsyncd-extend.conf", "uid = nobody\n");
  RunResult run = box.Run(
      "zeq_rsync_cfg",
      {.setup = "touch /etc/machine-id\n"
                "mount --bind '" + storage / "machine-id" + "' /etc/machine-id\n"
                "mount --bind '" + storage / "xol" + "' /etc/xol\n"
                "mount --bind '" + storage / "xol/config" + "' /etc/xol/config"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(box.ReadEtc("rsyncd.passwd"), "backup:s3cret");
  EXPECT_NE(box.ReadEtc("rsyncd-extend.conf").find("auth users = backup"), std::string::npos);
}

// The WebDAV file reached through a link into a folder on a mount of its
// own, whose name holds the overlay's separators.
TEST(MountLayout, WebdavFileInAMountedFolderWithSeparatorsInItsName) {
  if (!testing::CanUseNamespaces()) return;
  ScratchDir storage;
  WriteText(storage / "webdav_conf.ini", "[webdav]\nport = 1\n");
  for (const char* folder : {"data,lower=x:y", "data\\z"}) {
    SCOPED_TRACE(folder);
    WriteText(storage / "webdav_conf.ini", "[webdav]\nport = 1\n");
    Sandbox box;
    box.WriteEtc("xol/config/webdev.json", R"({"http_port":8088})");
    box.MakeEtcDir(folder);
    ASSERT_EQ(::symlink((std::string("/etc/") + folder + "/webdav_conf.ini").c_str(),
                        box.Etc("webdav_conf.ini").c_str()),
              0);
    const std::string setup = "mount --bind '" + storage.Path() + "' '/etc/" + folder + "'";
    RunResult preview = box.Run("zeq_webdav_cfg", {.args = {"-n"}, .setup = setup});
    EXPECT_EQ(preview.status, 0) << preview.err;
    EXPECT_EQ(preview.out, std::string("change /etc/") + folder + "/webdav_conf.ini\n");
    RunResult run = box.Run("zeq_webdav_cfg", {.setup = setup});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(ReadText(storage / "webdav_conf.ini").find("8088"), std::string::npos)
        << ReadText(storage / "webdav_conf.ini");
  }
}

// A target linked to a file directly in /run, the folder the staging area
// itself lives in: covering /run keeps the area's own mount in its place.
TEST(MountLayout, TargetLinkedIntoRun) {
  if (!testing::CanUseNamespaces()) return;
  ScratchDir run_dir;
  ASSERT_EQ(::chmod(run_dir.Path().c_str(), 0755), 0);
  WriteText(run_dir / "rsyncd-extend.conf", "uid = nobody\n# kept\n");
  Sandbox box;
  box.WriteEtc("machine-id", "0123456789abcdef0123456789abcdef\n");
  box.WriteEtc("xol/config/rsync.json",
               R"({"user_name":"daemon","auth_users":"backup","pwd":")" +
                   SealFor("0123456789abcdef0123456789abcdef", "pw") + R"("})");
  ASSERT_EQ(::symlink("/run/rsyncd-extend.conf", box.Etc("rsyncd-extend.conf").c_str()), 0);
  const std::string setup = "mount --bind '" + run_dir.Path() + "' /run";
  RunResult preview = box.Run("zeq_rsync_cfg", {.args = {"-n"}, .setup = setup});
  EXPECT_EQ(preview.status, 0) << preview.err;
  EXPECT_EQ(preview.out, "create /etc/rsyncd.passwd\nchange /run/rsyncd-extend.conf\n");
  RunResult run = box.Run("zeq_rsync_cfg", {.setup = setup});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadText(run_dir / "rsyncd-extend.conf"),
            "uid = daemon\nauth users = backup\n# kept\n");
  EXPECT_EQ(box.ReadEtc("rsyncd.passwd"), "backup:pw");
}

}  // namespace
}  // namespace zeq
