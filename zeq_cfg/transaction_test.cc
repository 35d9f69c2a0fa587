// A run as one transaction, every program as built, over the sample
// appliance of demo/etc in the sandbox: a preview after a run with the same
// document lists nothing; --settings FILE is previewed without a change and
// installed with the service files, all or nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/sandbox.h"

namespace zeq {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::RunResult;
using testing::Sandbox;

constexpr char kDemoEtc[] = ZEQ_SOURCE_DIR "/demo/etc";
constexpr char kCandidate[] = "candidate.json";  // under /etc, outside every target folder

struct Program {
  const char* name;
  const char* document;  // under /etc/xol/config/
  const char* key;       // a numeric field the candidate changes
  int value;             // its new value
  // For a program with a checker: where the new value shows, so that a stub
  // checker can refuse it, and the checker's path.
  const char* shows_in = "";
  const char* checker = "";
};

const Program kPrograms[] = {
    {"zeq_ftp_cfg", "ftp.json", "ftp_port", 2100},
    {"zeq_sftp_cfg", "ftp.json", "sftp_port", 2200, "ssh/sftpd_config", "/usr/sbin/sshd"},
    {"zeq_samba_cfg", "smb.json", "smb_ports", 4450, "samba/smb-extend.conf", "/usr/bin/testparm"},
    {"zeq_webdav_cfg", "webdev.json", "http_port", 8881},
    {"zeq_nginx_cfg", "routine.json", "http_port", 8089, "nginx/nginx.conf", "/usr/sbin/nginx"},
    {"zeq_rsync_cfg", "rsync.json", "port", 8874},
};

std::string DocumentPath(const Program& p) { return std::string("xol/config/") + p.document; }

// The sample appliance's /etc, every file with its bits, and the stubs of
// the commands with effects.
void Appliance(const Sandbox& box) {
  size_t copied = 0;
  for (const auto& item : fs::recursive_directory_iterator(kDemoEtc)) {
    if (!item.is_regular_file()) continue;
    std::string from = item.path().string();
    box.WriteEtc(fs::relative(item.path(), kDemoEtc).string(), testing::ReadText(from),
                 testing::ModeOf(from));
    ++copied;
  }
  ASSERT_GT(copied, 0u);
  box.Stub("systemctl");
  box.Stub("iniparse");
}

// Every file under /etc with its bits, the candidate left out, and the key
// pair too: the FTP program's real runs make it, whatever their settings.
std::map<std::string, std::string> Files(const Sandbox& box) {
  std::map<std::string, std::string> files;
  const std::string root = box.Etc("");
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::string rel = item.path().string().substr(root.size());
    if (rel == kCandidate || rel.starts_with("base/") || !item.is_regular_file()) continue;
    files[rel] = std::to_string(testing::ModeOf(item.path().string())) + ":" +
                 testing::ReadText(item.path().string());
  }
  return files;
}

// The sample document with the program's field changed.
std::string Candidate(const Sandbox& box, const Program& p) {
  Json doc = Json::parse(box.ReadEtc(DocumentPath(p)));
  doc[p.key] = p.value;
  return doc.dump(2) + "\n";
}

RunResult RunProgram(const Sandbox& box, const Program& p, std::vector<std::string> args) {
  return box.Run(p.name, {.args = std::move(args)});
}

// A command follows files: once a run has installed a document, the next
// run (and its preview) with the same document has nothing to do.
TEST(Transaction, ChangedSettles) {
  if (!testing::CanUseNamespaces()) return;
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    Sandbox box;
    Appliance(box);
    RunResult first = RunProgram(box, p, {"--no-check"});
    ASSERT_EQ(first.status, 0) << first.err;
    const size_t systemctl = box.Calls("systemctl").size(), iniparse = box.Calls("iniparse").size();
    RunResult preview = RunProgram(box, p, {"--dry-run", "--no-check"});
    EXPECT_EQ(preview.status, 0) << preview.err;
    EXPECT_EQ(preview.out, "");
    // And the run does what the preview said: nothing runs again.
    auto before = Files(box);
    EXPECT_EQ(RunProgram(box, p, {"--no-check"}).status, 0);
    EXPECT_TRUE(Files(box) == before);
    EXPECT_EQ(box.Calls("systemctl").size(), systemctl);
    EXPECT_EQ(box.Calls("iniparse").size(), iniparse);
  }
}

// A preview's standard output holds its item lines alone; the key pair's
// failure line goes to standard error there, and stays on standard output
// in a real run, where it always was.
TEST(Transaction, KeyPairFailureLeavesThePreviewsItemLines) {
  if (!testing::CanUseNamespaces()) return;
  Sandbox box;
  Appliance(box);
  box.WriteEtc("base", "not a folder");
  const std::string failure = "/etc/base/rsa_private.pem.config_tmp: not a directory\n";
  RunResult preview = box.Run("zeq_ftp_cfg", {.args = {"--dry-run"}});
  EXPECT_EQ(preview.status, 0) << preview.err;
  EXPECT_NE(preview.err.find(failure), std::string::npos) << preview.err;
  EXPECT_EQ(preview.out.find(failure), std::string::npos) << preview.out;
  EXPECT_NE(preview.out.find("change /etc/smbftpd/smbftpd.conf\n"), std::string::npos);
  RunResult run = box.Run("zeq_ftp_cfg");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(failure), std::string::npos) << run.out;
}

// --settings FILE: the preview lists the document with the files and
// changes nothing; the run installs both; a run that fails or is refused
// keeps the old document with the old files.
TEST(Transaction, SettingsFileIsPreviewedThenInstalledWithTheFiles) {
  if (!testing::CanUseNamespaces()) return;
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    Sandbox box;
    Appliance(box);
    const std::string live = "/etc/" + DocumentPath(p);
    const std::string candidate = Candidate(box, p);
    const bool secret = std::string(p.document) == "rsync.json";
    const std::vector<std::string> settings = {"--no-check", "--settings",
                                               std::string("/etc/") + kCandidate};
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.end(), settings.begin(), settings.end());
      return args;
    };
    // A document that does not decode, and one whose change is refused.
    box.WriteEtc(kCandidate, std::string("{\"") + p.key + "\":\"text\"}");
    auto before = Files(box);
    RunResult bad = RunProgram(box, p, with({}));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find(std::string("json: field \"") + p.key + "\""), std::string::npos)
        << bad.err;
    EXPECT_TRUE(Files(box) == before);
    box.WriteEtc(kCandidate, candidate);
    if (*p.checker != '\0') {
      const std::string stub = box.StubDir() + "/refuse";
      box.Stub("refuse", "grep -q " + std::to_string(p.value) + " /etc/" + p.shows_in +
                             " && { echo refused >&2; exit 1; }\nexit 0");
      RunResult refused = box.Run(p.name, {.args = {"--settings", std::string("/etc/") + kCandidate},
                                           .binds = {{stub, p.checker}}});
      EXPECT_EQ(refused.status, 1);
      EXPECT_NE(refused.err.find("rejected the new configuration"), std::string::npos)
          << refused.err;
      EXPECT_TRUE(Files(box) == before);
    }
    // The preview: the document among the items, never shown when secret.
    RunResult preview = RunProgram(box, p, with({"--diff"}));
    EXPECT_EQ(preview.status, 0) << preview.err;
    EXPECT_NE(preview.out.find("change " + live + "\n"), std::string::npos) << preview.out;
    EXPECT_EQ(preview.out.find("--- a" + live + "\n") != std::string::npos, !secret) << preview.out;
    if (secret) {
      EXPECT_EQ(preview.out.find("AGCM1:"), std::string::npos) << preview.out;
    }
    EXPECT_TRUE(Files(box) == before);
    // Standard input does as well as a file.
    RunResult piped = box.Run(p.name, {.stdin_path = box.Etc(kCandidate),
                                       .args = {"--dry-run", "--no-check", "--settings", "-"}});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.out.find("change " + live + "\n"), std::string::npos) << piped.out;
    // The run: the document's bytes at its place, with its bits, and the
    // files agree with it, so that a plain preview finds nothing to do.
    const mode_t mode = testing::ModeOf(box.Etc(DocumentPath(p)));
    RunResult run = RunProgram(box, p, with({}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(box.ReadEtc(DocumentPath(p)), candidate);
    EXPECT_EQ(testing::ModeOf(box.Etc(DocumentPath(p))), mode);
    EXPECT_TRUE(Files(box) != before);
    RunResult after = RunProgram(box, p, {"--dry-run", "--no-check"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, "");
  }
}

}  // namespace
}  // namespace zeq
