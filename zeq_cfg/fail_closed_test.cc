// The programs as built, where a staging area cannot be set up: as root the
// run fails and changes nothing, never going on unchecked; only a run
// without the right to mount goes on unstaged, and says so once. No run
// leaves anything in /run, and a run removes what a killed one left there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/sandbox.h"

namespace zeq {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::Sandbox;
using testing::ScratchDir;

// An nginx change its checker would refuse: both ports the same.
struct NginxBox {
  Sandbox box;
  NginxBox() {
    box.WriteEtc("xol/config/routine.json", R"({"http_port":9090,"https_port":9090})");
    box.WriteEtc("nginx/nginx.conf", "# HTTP server\n\tlisten\t80;\n# HTTP server\n"
                                     "# HTTPS server\n\tlisten\t443 ssl;\n# HTTPS server\n");
    box.WriteEtc("nginx/nginx-http.conf", "");
    box.Stub("iniparse");
  }
};

TEST(FailClosed, RootRunFailsWhenStagingCannotBeSetUp) {
  if (!testing::CanUseNamespaces()) return;
  struct Case {
    const char* what;
    std::string setup;
    std::string fatal;  // the fatal text
  } cases[] = {
      {"read-only /run", "mount -o remount,ro /run",
       "staging: mkdtemp /run/zeq-cfg.XXXXXX: read-only file system"},
      {"/run out of inodes", "mount -t tmpfs -o nr_inodes=1 tmpfs /run",
       "staging: mkdtemp /run/zeq-cfg.XXXXXX: no space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NginxBox nginx;
    testing::FileSnapshot conf(nginx.box.Etc("nginx/nginx.conf"));
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"--dry-run"}}) {
      RunResult run = nginx.box.Run("zeq_nginx_cfg", {.args = args, .setup = c.setup});
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(testing::IsFatalLine(run.err, c.fatal)) << run.err;
      EXPECT_EQ(run.out, "");
    }
    EXPECT_TRUE(conf.Unchanged());
    EXPECT_FALSE(testing::PathExists(nginx.box.Etc("nginx/nginx-ipv6.conf")));
    EXPECT_TRUE(nginx.box.Calls("iniparse").empty());
  }
}

// Without the right to mount a run goes on as before staging, with one
// warning in all; a preview, which only staging can give, fails.
TEST(FailClosed, UnprivilegedRunWarnsOnceAndPreviewFails) {
  if (!testing::CanUseNamespaces()) return;
  Sandbox box;
  box.WriteEtc("xol/config/webdev.json", R"({"http_port":8088})");
  box.WriteEtc("webdav_conf.ini", "", 0666);
  ::chmod(box.Etc("").c_str(), 0777);
  RunResult run = box.Run("zeq_webdav_cfg", {.as_nobody = true});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.unstaged_warnings, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(box.ReadEtc("webdav_conf.ini").find("8088"), std::string::npos);
  RunResult preview = box.Run("zeq_webdav_cfg", {.as_nobody = true, .args = {"--dry-run"}});
  EXPECT_EQ(preview.status, 1);
  EXPECT_TRUE(testing::IsFatalLine(
      preview.err, "staging: unshare mount namespace: operation not permitted"))
      << preview.err;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// /run is a folder the test can look into after each run: staged, failed,
// previewed, unstaged. A folder a killed run left (unlocked, empty) goes
// with the next run.
TEST(FailClosed, NothingIsLeftInRun) {
  if (!testing::CanUseNamespaces()) return;
  ScratchDir run_dir;
  ASSERT_EQ(::chmod(run_dir.Path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((run_dir / "zeq-cfg.Killed").c_str(), 0700), 0);
  Sandbox box;
  box.WriteEtc("xol/config/webdev.json", R"({"http_port":8088})");
  box.WriteEtc("webdav_conf.ini", "", 0666);
  const std::string setup = "mount --bind '" + run_dir.Path() + "' /run";
  struct Step {
    const char* what;
    Sandbox::Options options;
  } steps[] = {
      {"a run", {.setup = setup}},
      {"a preview", {.args = {"--diff"}, .setup = setup}},
      {"an unstaged run", {.as_nobody = true, .setup = setup}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    RunResult run = box.Run("zeq_webdav_cfg", step.options);
    EXPECT_TRUE(Entries(run_dir.Path()).empty()) << run.err;
  }
  box.WriteEtc("xol/config/webdev.json", R"({"http_port":"x"})");
  RunResult failed = box.Run("zeq_webdav_cfg", {.setup = setup});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(Entries(run_dir.Path()).empty());
}

}  // namespace
}  // namespace zeq
