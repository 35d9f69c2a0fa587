// A run as one transaction, every program as built, over the sample
// appliance of demo/etc in the sandbox: a preview after a run with the same
// document lists nothing; --settings FILE is previewed without a change and
// installed with the service files, all or nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
  const char* first_target = "";  // a file of the install, under /etc
};

const Program kPrograms[] = {
    {"zeq_ftp_cfg", "ftp.json", "ftp_port", 2100, "", "", "smbftpd/smbftpd.conf"},
    {"zeq_sftp_cfg", "ftp.json", "sftp_port", 2200, "ssh/sftpd_config", "/usr/sbin/sshd",
     "ssh/sftpd_config"},
    {"zeq_samba_cfg", "smb.json", "smb_ports", 4450, "samba/smb-extend.conf", "/usr/bin/testparm",
     "samba/smb-extend.conf"},
    {"zeq_webdav_cfg", "webdev.json", "http_port", 8881, "", "", "webdav_conf.ini"},
    {"zeq_nginx_cfg", "routine.json", "http_port", 8089, "nginx/nginx.conf", "/usr/sbin/nginx",
     "nginx/nginx.conf"},
    {"zeq_rsync_cfg", "rsync.json", "port", 8874, "", "", "rsyncd-extend.conf"},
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
    if (rel == kCandidate || rel.starts_with("base/") || rel.ends_with(".config_tmp") ||
        !item.is_regular_file()) {
      continue;
    }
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

// ---- --json ----

constexpr char kSchema[] = ZEQ_SOURCE_DIR "/schema/result.schema.json";

// Validates every file named against the result schema; returns the
// findings, one line each, or "" when all are valid.
std::string SchemaFindings(const std::vector<std::string>& files) {
  std::vector<std::string> argv = {
      "/usr/bin/python3", "-c",
      "import json, sys, jsonschema\n"
      "v = jsonschema.Draft202012Validator(json.load(open(sys.argv[1])))\n"
      "for f in sys.argv[2:]:\n"
      "    for e in v.iter_errors(json.load(open(f))):\n"
      "        print(f, e.message, list(e.path))\n",
      kSchema};
  argv.insert(argv.end(), files.begin(), files.end());
  RunResult run = testing::RunArgv(argv);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// A stub checker that refuses the program's new value and accepts the rest.
std::string RefusingChecker(const Sandbox& box, const Program& p) {
  box.Stub("refuse", "grep -q " + std::to_string(p.value) + " /etc/" + p.shows_in +
                         " && { echo refused >&2; exit 1; }\nexit 0");
  return box.StubDir() + "/refuse";
}

struct JsonCase {
  const char* name;
  enum class Setup { kNothing, kCandidate, kBadDocument, kRefusingChecker, kLockedTarget } setup;
  std::vector<std::string> args;
  int status;
  bool changed;
  const char* error_class;  // "" when ok
};

// In this order, in one sandbox per program: the failures change nothing,
// so the good run finds the sample as it was, and the next finds nothing to do.
const JsonCase kJsonCases[] = {
    {"usage", JsonCase::Setup::kNothing, {"--bogus"}, 2, false, "usage"},
    {"system failure", JsonCase::Setup::kNothing, {"--settings", "/etc/missing.json"}, 1, false,
     "system"},
    {"bad document", JsonCase::Setup::kBadDocument, {"--settings", "/etc/candidate.json"}, 1, false,
     "settings"},
    {"refused", JsonCase::Setup::kRefusingChecker, {"--settings", "/etc/candidate.json"}, 1, false,
     "refused"},
    {"busy", JsonCase::Setup::kLockedTarget, {"--settings", "/etc/candidate.json"}, 1, false,
     "busy"},
    {"good preview", JsonCase::Setup::kCandidate,
     {"--diff", "--settings", "/etc/candidate.json"}, 0, true, ""},
    {"good", JsonCase::Setup::kCandidate, {"--settings", "/etc/candidate.json"}, 0, true, ""},
    {"unchanged", JsonCase::Setup::kNothing, {}, 0, false, ""},
};

TEST(Transaction, JsonResultOfEveryKindOfRun) {
  if (!testing::CanUseNamespaces()) return;
  testing::ScratchDir outputs;
  std::vector<std::string> files;
  for (const Program& p : kPrograms) {
    Sandbox box;
    Appliance(box);
    const bool has_checker = *p.checker != '\0';
    box.Stub("accept", "exit 0");
    for (const JsonCase& c : kJsonCases) {
      SCOPED_TRACE(std::string(p.name) + ": " + c.name);
      if (c.setup == JsonCase::Setup::kRefusingChecker && !has_checker) continue;
      const std::string live = box.Etc(DocumentPath(p));
      if (c.setup == JsonCase::Setup::kBadDocument) {
        box.WriteEtc(kCandidate, std::string("{\"") + p.key + "\":\"text\"}");
      } else if (c.setup != JsonCase::Setup::kNothing) {
        box.WriteEtc(kCandidate, Candidate(box, p));
      }
      Sandbox::Options options{.args = {"--json"}};
      options.args.insert(options.args.end(), c.args.begin(), c.args.end());
      if (has_checker) {
        bool refuse = c.setup == JsonCase::Setup::kRefusingChecker;
        options.binds = {{refuse ? RefusingChecker(box, p) : box.StubDir() + "/accept", p.checker}};
      }
      // Read first: closing any handle of the locked file would drop its lock.
      auto before = Files(box);
      int fd = -1;
      if (c.setup == JsonCase::Setup::kLockedTarget) {
        const std::string tmp = box.Etc(std::string(p.first_target) + ".config_tmp");
        testing::WriteText(tmp, "");
        fd = ::open(tmp.c_str(), O_RDWR);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
      }
      RunResult run = box.Run(p.name, options);
      if (fd >= 0) {
        ::close(fd);
        ::unlink(box.Etc(std::string(p.first_target) + ".config_tmp").c_str());
      }
      EXPECT_EQ(run.status, c.status) << run.err;
      Json result = Json::parse(run.out, nullptr, /*allow_exceptions=*/false);
      ASSERT_TRUE(result.is_object()) << run.out;
      files.push_back(outputs / (std::to_string(files.size()) + ".json"));
      testing::WriteText(files.back(), run.out);
      EXPECT_EQ(result["program"], p.name);
      EXPECT_EQ(result["ok"], *c.error_class == '\0');
      EXPECT_EQ(result["changed"], c.changed);
      EXPECT_EQ(result["preview"], c.args.size() > 0 && c.args[0] == "--diff");
      EXPECT_EQ(result["check"]["checker"].is_null(), !has_checker);
      if (*c.error_class != '\0') {
        EXPECT_EQ(result["error"]["class"], c.error_class) << result.dump();
        EXPECT_TRUE(Files(box) == before);
        EXPECT_NE(run.err, "");  // the failure line stays on standard error
      }
      const char* state = !has_checker ? "none" : "passed";
      if (c.setup == JsonCase::Setup::kRefusingChecker) {
        state = "refused";
        EXPECT_EQ(result["error"]["checker_output"], "refused");
      }
      if (*c.error_class == '\0' || c.setup == JsonCase::Setup::kRefusingChecker) {
        EXPECT_EQ(result["check"]["state"], state) << result.dump();
      }
      if (std::string(c.name) == "unchanged") {
        EXPECT_EQ(result["items"], Json::array());
      }
      if (c.changed) {
        // The document is among the items; its diff only when not a secret.
        bool listed = false;
        for (const Json& item : result["items"]) {
          if (item["path"] != "/etc/" + DocumentPath(p)) continue;
          listed = true;
          EXPECT_EQ(item.contains("diff"), c.args[0] == "--diff" && p.document != std::string("rsync.json"));
        }
        EXPECT_TRUE(listed) << result.dump();
      }
    }
  }
  EXPECT_EQ(SchemaFindings(files), "");
}

// ---- A check that did not judge ----

// WARN lines of any kind: the sandbox takes the known ones out of err.
int WarnLines(const RunResult& run) {
  int n = run.unstaged_warnings + run.unchecked_warnings;
  for (size_t at = run.err.find(" WARN "); at != std::string::npos;
       at = run.err.find(" WARN ", at + 1)) {
    ++n;
  }
  return n;
}

struct CheckCase {
  const char* name;
  const char* program;
  std::string checker;  // stub body; "" with a checker path: a file that is not executable
  std::vector<std::string> args;
  int status;
  const char* state;
  int warnings;             // WARN lines on standard error
  const char* error_class;  // "" when ok
};

// The sample's files with the demo's document: every run would change them.
TEST(Transaction, UncheckedRunsWarnOnceAndRequireCheckRefusesThem) {
  if (!testing::CanUseNamespaces()) return;
  const std::string rejects_all = "echo 'no host keys' >&2; exit 255";
  const CheckCase cases[] = {
      {"passed", "zeq_sftp_cfg", "exit 0", {}, 0, "passed", 0, ""},
      {"passed, required", "zeq_sftp_cfg", "exit 0", {"--require-check"}, 0, "passed", 0, ""},
      {"inconclusive", "zeq_sftp_cfg", rejects_all, {}, 0, "inconclusive", 1, ""},
      {"inconclusive, required", "zeq_sftp_cfg", rejects_all, {"--require-check"}, 1,
       "inconclusive", 0, "refused"},
      {"unavailable", "zeq_samba_cfg", "", {}, 0, "unavailable", 1, ""},
      {"unavailable, required", "zeq_samba_cfg", "", {"--require-check"}, 1, "unavailable", 0,
       "system"},
      {"inconclusive preview", "zeq_nginx_cfg", rejects_all, {"--dry-run"}, 0, "inconclusive", 1,
       ""},
      {"skipped, required", "zeq_nginx_cfg", rejects_all, {"--no-check", "--require-check"}, 0,
       "skipped", 0, ""},
      {"none, required", "zeq_webdav_cfg", "", {"--require-check"}, 0, "none", 0, ""},
  };
  const std::map<std::string, std::string> checkers = {{"zeq_sftp_cfg", "/usr/sbin/sshd"},
                                                       {"zeq_samba_cfg", "/usr/bin/testparm"},
                                                       {"zeq_nginx_cfg", "/usr/sbin/nginx"}};
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool json : {false, true}) {
      Sandbox box;
      Appliance(box);
      Sandbox::Options options{.args = c.args};
      if (json) options.args.push_back("--json");
      if (auto checker = checkers.find(c.program); checker != checkers.end()) {
        const std::string stub = box.StubDir() + "/checker";
        if (c.checker.empty()) {
          testing::WriteText(stub, "#!/bin/sh\nexit 0\n", 0644);
        } else {
          box.Stub("checker", c.checker);
        }
        options.binds = {{stub, checker->second}};
      }
      auto before = Files(box);
      RunResult run = box.Run(c.program, options);
      EXPECT_EQ(run.status, c.status) << run.err;
      EXPECT_EQ(WarnLines(run), c.warnings) << run.err;
      EXPECT_EQ(run.unchecked_warnings, c.warnings) << run.err;
      if (*c.error_class != '\0') {
        EXPECT_TRUE(Files(box) == before);
      }
      if (!json) continue;
      Json result = Json::parse(run.out, nullptr, false);
      ASSERT_TRUE(result.is_object()) << run.out;
      EXPECT_EQ(result["check"]["state"], c.state) << run.out;
      if (*c.error_class != '\0') {
        EXPECT_EQ(result["error"]["class"], c.error_class) << run.out;
      }
    }
  }
}

// A run that cannot be staged says so in its one warning, and is not checked.
TEST(Transaction, UnstagedRunWarnsOnce) {
  if (!testing::CanUseNamespaces()) return;
  Sandbox box;
  box.WriteEtc("xol/config/ftp.json", R"({"sftp_port":2200})");
  box.WriteEtc("ssh/sftpd_config", "Port 22\n", 0666);
  ASSERT_EQ(::chmod(box.Etc("ssh").c_str(), 0777), 0);
  RunResult run = box.Run("zeq_sftp_cfg", {.as_nobody = true, .args = {"--json"}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.unstaged_warnings, 1);
  EXPECT_EQ(WarnLines(run), 1) << run.err;
  Json result = Json::parse(run.out, nullptr, false);
  EXPECT_EQ(result["check"]["state"], "unavailable") << run.out;
  // What it changed, as a staged run would list it.
  EXPECT_EQ(result["changed"], true) << run.out;
  EXPECT_EQ(result["items"], Json::parse(R"([{"kind":"change","path":"/etc/ssh/sftpd_config"}])"));
  RunResult required = box.Run("zeq_sftp_cfg", {.as_nobody = true, .args = {"--require-check"}});
  EXPECT_EQ(required.status, 1);
  EXPECT_EQ(box.ReadEtc("ssh/sftpd_config"), "Port 2200\n");
}

}  // namespace
}  // namespace zeq
