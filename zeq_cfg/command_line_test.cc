// Every program run as built in the sandbox, over the sample appliance of
// demo/etc: --help, --version and a bad command line are answered before
// anything is read, written or run. "Nothing read" is seen in access times:
// every file starts with an access time older than its modification time,
// which the file system moves forward on any read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <span>
#include <string>
#include <vector>

#include "core/cli.h"
#include "testing/sandbox.h"
#include "zeq_cfg/zeq_ftp_cfg/usage.h"
#include "zeq_cfg/zeq_nginx_cfg/usage.h"
#include "zeq_cfg/zeq_rsync_cfg/usage.h"
#include "zeq_cfg/zeq_samba_cfg/usage.h"
#include "zeq_cfg/zeq_seal/usage.h"
#include "zeq_cfg/zeq_sftp_cfg/usage.h"
#include "zeq_cfg/zeq_webdav_cfg/usage.h"

namespace zeq {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::Sandbox;

constexpr char kSampleEtc[] = ZEQ_SOURCE_DIR "/demo/etc";
constexpr char kSealLabel[] = "rsync/v1/password";
constexpr struct timespec kReadAt = {1000000000, 0};
constexpr struct timespec kWrittenAt = {1000000100, 0};

// One file or directory of a tree, as far as a run could change it.
struct Entry {
  mode_t mode;
  off_t size;
  struct timespec atime;
  struct timespec mtime;
  std::string content;

  bool operator==(const Entry& o) const {
    return mode == o.mode && size == o.size && atime.tv_sec == o.atime.tv_sec &&
           atime.tv_nsec == o.atime.tv_nsec && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && content == o.content;
  }
};
using Tree = std::map<std::string, Entry>;

// The sandbox's copies of what the loader and the C library read for any
// program: their reads are not the program's.
const std::set<std::string> kLibraryFiles = {"passwd", "group", "nsswitch.conf", "localtime",
                                             "ld.so.cache"};

// Reading the content moves the access time; it is set back after.
Tree Snapshot(const std::string& root) {
  Tree tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::string path = item.path().string();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    // A directory's access time moves as this walk lists it; only files'
    // access times tell of reads.
    Entry e{st.st_mode, st.st_size, {}, st.st_mtim, ""};
    std::string rel = path.substr(root.size());
    if (S_ISREG(st.st_mode)) {
      if (!kLibraryFiles.contains(rel)) e.atime = st.st_atim;
      e.content = testing::ReadText(path);
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    tree[rel] = e;
  }
  return tree;
}

// Ages every entry: access time before modification time.
void Age(const std::string& root) {
  struct timespec times[2] = {kReadAt, kWrittenAt};
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    ::utimensat(AT_FDCWD, item.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

struct ProgramCase {
  const cli::Program* program;
  std::vector<std::string> run_args;  // a command line that does run it
};

const ProgramCase kPrograms[] = {
    {&usage::kFtpCfg, {}},    {&usage::kSftpCfg, {}},  {&usage::kSambaCfg, {}},
    {&usage::kWebdavCfg, {}}, {&usage::kNginxCfg, {}}, {&usage::kRsyncCfg, {}},
    {&usage::kSeal, {kSealLabel}},
};

// The sample appliance, with recording stand-ins for the outside commands,
// aged so that reads show.
class SampleAppliance {
 public:
  SampleAppliance() {
    fs::copy(kSampleEtc, box_.Etc(""), fs::copy_options::recursive |
                                           fs::copy_options::overwrite_existing);
    box_.Stub("systemctl");
    box_.Stub("iniparse");
    Age(box_.Etc(""));
    Age(box_.DbusDir());
    before_ = Snapshot(box_.Etc(""));
  }

  RunResult Run(std::string_view program, std::vector<std::string> args) const {
    box_.WriteEtc("../seal-input", "pw\n");
    return box_.Run(program, {.stdin_path = box_.Etc("../seal-input"), .args = std::move(args)});
  }

  // What the run left behind: files read, changed, made or removed, and
  // commands run; empty when it left no trace.
  std::string Traces() const {
    std::string traces;
    Tree after = Snapshot(box_.Etc(""));
    for (const auto& [path, entry] : before_) {
      auto it = after.find(path);
      if (it == after.end()) traces += "removed " + path + "; ";
      else if (!(it->second == entry)) traces += "read or changed " + path + "; ";
    }
    for (const auto& [path, entry] : after) {
      if (!before_.contains(path)) traces += "made " + path + "; ";
    }
    for (const char* command : {"systemctl", "iniparse"}) {
      if (!box_.Calls(command).empty()) traces += std::string("ran ") + command + "; ";
    }
    return traces;
  }

 const Sandbox& Box() const { return box_; }

 private:
  Sandbox box_;
  Tree before_;
};

// The checks below must be able to fail: an ordinary run of each program
// reads its inputs and so leaves a trace.
TEST(CommandLineTest, AnOrdinaryRunLeavesATrace) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  for (const ProgramCase& c : kPrograms) {
    SCOPED_TRACE(c.program->name);
    SampleAppliance appliance;
    RunResult run = appliance.Run(c.program->name, c.run_args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(appliance.Traces(), "");
  }
}

TEST(CommandLineTest, HelpPrintsUsage) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  for (const ProgramCase& c : kPrograms) {
    for (const char* option : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(c.program->name) + " " + option);
      SampleAppliance appliance;
      RunResult run = appliance.Run(c.program->name, {option});
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.out, c.program->help);
      EXPECT_TRUE(run.out.starts_with("Usage: " + std::string(c.program->name)));
      EXPECT_NE(run.out.find("Exit status: 0"), std::string::npos);
      EXPECT_EQ(appliance.Traces(), "");
    }
  }
}

TEST(CommandLineTest, VersionPrintsNameAndVersion) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  for (const ProgramCase& c : kPrograms) {
    SCOPED_TRACE(c.program->name);
    SampleAppliance appliance;
    RunResult run = appliance.Run(c.program->name, {"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, std::string(c.program->name) + " " + std::string(cli::Version()) + "\n");
    EXPECT_EQ(appliance.Traces(), "");
  }
}

TEST(CommandLineTest, BadArgumentsAreUsageErrors) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  const std::vector<std::string> kNoOperand[] = {{"--bogus"}, {"apply"}, {"--help", "x"}, {""}};
  const std::vector<std::string> kLabel[] = {{}, {"-x"}, {kSealLabel, "pw"}, {""}, {"--"}};
  for (const ProgramCase& c : kPrograms) {
    using Cases = std::span<const std::vector<std::string>>;
    Cases bad = c.program->operand.empty() ? Cases(kNoOperand) : Cases(kLabel);
    for (const std::vector<std::string>& args : bad) {
      SCOPED_TRACE(std::string(c.program->name) + " with " + std::to_string(args.size()) +
                   " argument(s) " + (args.empty() ? "" : args[0]));
      SampleAppliance appliance;
      RunResult run = appliance.Run(c.program->name, args);
      EXPECT_EQ(run.status, cli::kUsageStatus);
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(run.err.starts_with(std::string(c.program->name) + ": ")) << run.err;
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
      EXPECT_EQ(appliance.Traces(), "");
    }
  }
}


// ---- Previews: --dry-run and --diff ----

// Each file's content, bits, inode and modification time: whatever a run
// that changes nothing must leave as it was (reads may move access times).
std::map<std::string, std::string> Identity(const std::string& root) {
  std::map<std::string, std::string> ids;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    struct stat st;
    if (::lstat(item.path().c_str(), &st) != 0) continue;
    std::string id = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
                     std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) id += " " + testing::ReadText(item.path());
    ids[item.path().string().substr(root.size())] = id;
  }
  return ids;
}

// A preview's item lines ("change PATH", "create PATH", "run COMMAND").
std::string ItemLines(const std::string& out) {
  std::string items;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("change /") || line.starts_with("create /") || line.starts_with("run ")) {
      items += line + "\n";
    }
  }
  return items;
}

// Files whose content a preview never shows: the secrets file, and the key
// pair, which a real run makes anew and at random.
const std::set<std::string> kUnshown = {"rsyncd.passwd", "base/rsa_private.pem",
                                        "base/rsa_public.pem"};

// Every program's --diff, applied with patch -p1 from / to a copy of the
// appliance, gives exactly the files of a real run; the preview itself
// changes nothing and runs no command; --dry-run names the same items.
TEST(PreviewTest, DiffPredictsTheRealRunAndChangesNothing) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  for (const ProgramCase& c : kPrograms) {
    if (!c.program->run_options) continue;
    SCOPED_TRACE(c.program->name);
    SampleAppliance preview;
    const std::string etc = preview.Box().Etc("");
    auto before = Identity(etc);
    RunResult diff = preview.Run(c.program->name, {"--diff"});
    ASSERT_EQ(diff.status, 0) << diff.err;
    EXPECT_EQ(diff.err, "");
    EXPECT_EQ(Identity(etc), before);
    EXPECT_TRUE(preview.Box().Calls("systemctl").empty());
    EXPECT_TRUE(preview.Box().Calls("iniparse").empty());
    RunResult dry = preview.Run(c.program->name, {"-n"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, ItemLines(diff.out));
    EXPECT_NE(dry.out, "");

    testing::ScratchDir copy;
    fs::copy(etc, copy / "etc", fs::copy_options::recursive);
    testing::WriteText(copy / "diff", diff.out);
    RunResult patch = testing::RunArgv(
        {"/bin/sh", "-c", "cd \"$1\" && patch -p1 --quiet < diff", "sh", copy.Path()});
    ASSERT_EQ(patch.status, 0) << patch.out << patch.err << diff.out;

    SampleAppliance real;
    RunResult run = real.Run(c.program->name, {});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string real_etc = real.Box().Etc("");
    for (const auto& item : fs::recursive_directory_iterator(real_etc)) {
      if (!item.is_regular_file()) continue;
      std::string rel = item.path().string().substr(real_etc.size());
      std::string content = testing::ReadText(item.path());
      if (!kUnshown.contains(rel)) {
        EXPECT_TRUE(testing::PathExists(copy / ("etc/" + rel))) << rel;
        if (testing::PathExists(copy / ("etc/" + rel))) {
          EXPECT_EQ(testing::ReadText(copy / ("etc/" + rel)), content) << rel;
        }
        continue;
      }
      // Named on a line of its own, never in a diff, its content nowhere.
      EXPECT_NE(dry.out.find(" /etc/" + rel + "\n"), std::string::npos) << rel;
      EXPECT_EQ(diff.out.find("a/etc/" + rel), std::string::npos) << rel;
      EXPECT_EQ(diff.out.find("b/etc/" + rel), std::string::npos) << rel;
      std::string secret = content.substr(content.find(':') + 1);
      EXPECT_EQ(diff.out.find(secret), std::string::npos) << rel;
    }
    // Each command named is one the real run made.
    std::istringstream items(dry.out);
    for (std::string line; std::getline(items, line);) {
      if (!line.starts_with("run ")) continue;
      std::istringstream words(line.substr(4));
      std::string name, word, args;
      words >> name;
      while (words >> word) args += "[" + word + "]";
      EXPECT_EQ(real.Box().Calls(name), std::vector<std::string>{args}) << line;
    }
  }
}

// After a real run, a preview with the same document finds no file to
// change: the run left each as the next run would write it.
TEST(PreviewTest, PreviewAfterARunWithTheSameDocumentListsNoFile) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  for (const ProgramCase& c : kPrograms) {
    if (!c.program->run_options) continue;
    SCOPED_TRACE(c.program->name);
    SampleAppliance appliance;
    ASSERT_EQ(appliance.Run(c.program->name, {}).status, 0);
    RunResult dry = appliance.Run(c.program->name, {"-n"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out.find("change /"), std::string::npos) << dry.out;
    EXPECT_EQ(dry.out.find("create /"), std::string::npos) << dry.out;
  }
}

// A secret whose bits alone are off is listed (the run sets them back),
// and still never shown.
TEST(PreviewTest, SecretWhoseBitsAloneWouldChangeIsListed) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  SampleAppliance appliance;
  ASSERT_EQ(appliance.Run("zeq_rsync_cfg", {}).status, 0);
  const std::string secrets = appliance.Box().Etc("rsyncd.passwd");
  ASSERT_EQ(::chmod(secrets.c_str(), 0644), 0);
  RunResult diff = appliance.Run("zeq_rsync_cfg", {"--diff"});
  EXPECT_EQ(diff.status, 0) << diff.err;
  EXPECT_EQ(diff.out, "change /etc/rsyncd.passwd\n");
  EXPECT_EQ(testing::ModeOf(secrets), 0644u);
}

// Files edited in place through a link (nginx.conf, the FTP logger's
// rules) are previewed under the path of the file the link names, so
// patch -p1 applies the preview, and the real run keeps the link.
TEST(PreviewTest, FileEditedThroughALinkIsPreviewedUnderItsOwnPath) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  struct Linked {
    const char* program;
    const char* link;  // under /etc, moved to /etc/persist/<name> and linked
  } cases[] = {{"zeq_nginx_cfg", "nginx/nginx.conf"},
               {"zeq_ftp_cfg", "rsyslog.d/40-module-log.conf"}};
  for (const Linked& c : cases) {
    SCOPED_TRACE(c.program);
    SampleAppliance appliance;
    const std::string link = appliance.Box().Etc(c.link);
    const std::string name = fs::path(c.link).filename().string();
    const std::string kept = appliance.Box().Etc("persist/" + name);
    fs::create_directories(fs::path(kept).parent_path());
    fs::rename(link, kept);
    fs::create_symlink("/etc/persist/" + name, link);
    RunResult diff = appliance.Run(c.program, {"--diff"});
    ASSERT_EQ(diff.status, 0) << diff.err;
    EXPECT_NE(diff.out.find("change /etc/persist/" + name + "\n"), std::string::npos) << diff.out;
    testing::ScratchDir copy;
    fs::copy(appliance.Box().Etc(""), copy / "etc",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    testing::WriteText(copy / "diff", diff.out);
    RunResult patch = testing::RunArgv(
        {"/bin/sh", "-c", "cd \"$1\" && patch -p1 --quiet < diff", "sh", copy.Path()});
    ASSERT_EQ(patch.status, 0) << patch.out << patch.err << diff.out;
    ASSERT_EQ(appliance.Run(c.program, {}).status, 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(testing::ReadText(copy / ("etc/persist/" + name)), testing::ReadText(kept));
  }
}

// A preview of a run that fails fails the same way, and prints no items.
TEST(PreviewTest, PreviewOfAFailingRunFailsTheSameWay) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  SampleAppliance appliance;
  appliance.Box().WriteEtc("xol/config/smb.json", R"({"work_group":"A\nB"})");
  RunResult real = appliance.Run("zeq_samba_cfg", {});
  for (const char* option : {"--dry-run", "--diff"}) {
    SCOPED_TRACE(option);
    RunResult preview = appliance.Run("zeq_samba_cfg", {option, "--no-check"});
    EXPECT_EQ(preview.status, 1);
    EXPECT_EQ(preview.out, "");
    // The same text after the timestamp.
    EXPECT_EQ(preview.err.substr(20), real.err.substr(20));
  }
  EXPECT_EQ(real.status, 1);
}

}  // namespace
}  // namespace zeq
