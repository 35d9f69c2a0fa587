// zeq_rsync_cfg run as built in the sandbox: the extension file and secrets
// file it leaves for each settings document, every fatal path, and a real
// rsync daemon judging the files. The settings record's decoding is tested
// directly.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "testing/helpers.h"
#include "testing/sandbox.h"
#include "testing/settings_keys.h"
#include "utils/utils_linux.h"
#include "zeq_cfg/zeq_rsync_cfg/rsync_conf.h"

namespace zeq {
namespace {

using testing::FreePort;
using testing::Hex;

using testing::Sandbox;

constexpr char kReference[] = ZEQ_SOURCE_DIR "/tcrypto/reference_seal.py";
constexpr char kLabel[] = "rsync/v1/password";
// Both the machine-id file of the sandbox and the seal's machine argument. A password sealed for
// another text, such as "other machine", fails to open with kAuthFailed.
constexpr char kMachine[] = "5ca1ab1e0ddba11c0ffee0ddf00dcafe";
constexpr char kSettings[] = "xol/config/rsync.json";
constexpr char kExtend[] = "rsyncd-extend.conf";
constexpr char kSecrets[] = "rsyncd.passwd";
constexpr char kUntouched[] = "untouched:old\n";  // the secrets file before a failing run
constexpr char kAuthFailed[] =
    "解密失败（机器 ID 不匹配？）: cipher: message authentication failed";

// password sealed for machine by the reference implementation.
std::string SealFor(std::string_view machine, std::string_view password) {
  // Machine and password go to the script as hex, so an empty password or one with a line feed
  // passes through the argument list unharmed. The label goes as plain text.
  testing::RunResult run = testing::RunArgv(
      {"/usr/bin/python3", kReference, "seal", Hex(machine), kLabel, Hex(password)});
  EXPECT_EQ(run.status, 0) << run.err;
  // Drops the line feed that ends the script's output, which would otherwise land inside the JSON
  // string. With no output, size() - 1 wraps to the largest value and substr still returns an
  // empty string, so a failed script shows as the failed expectation above and not as an
  // exception.
  return run.out.substr(0, run.out.size() - 1);
}

// One run of the program: the files laid out before it and what must be found afterwards. When
// extend is nullopt, want_extend is not looked at, since RunCase then only requires that the file
// is still missing.
struct Case {
  const char* name;
  std::string json;
  std::optional<std::string> extend;  // before the run; nullopt: missing
  std::string want_extend;            // after the run
  std::string want_secrets;           // after the run; kUntouched when not written
  std::string fatal;                  // the fatal line's text, or "" for success
  // The extension file replaced, changed or not; never by a failed run.
  bool saved = true;
  // Whether /etc/machine-id is written before the run. The program wants it even when the password
  // is plain, so a case that clears this expects a failure.
  bool machine_id = true;
};

void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  Sandbox box;
  box.WriteEtc(kSettings, c.json);
  if (c.extend) box.WriteEtc(kExtend, *c.extend);
  if (c.machine_id) box.WriteEtc("machine-id", std::string(kMachine) + "\n");
  // The old secrets file gets mode 0644 on purpose: the program leaves 0600, so text and mode
  // together tell a written file from one that was left alone.
  box.WriteEtc(kSecrets, kUntouched, 0644);
  std::optional<testing::FileSnapshot> before;
  // Must be taken after the file is written and before the run. Comparing text would not do for a
  // successful run that sets nothing: the text stays equal, yet the file must have been replaced.
  if (c.extend) before.emplace(box.Etc(kExtend));
  testing::RunResult run = box.Run("zeq_rsync_cfg");
  if (c.fatal.empty()) {
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(testing::IsFatalLine(run.err, c.fatal)) << run.err;
  }
  EXPECT_EQ(run.out, "");
  if (c.extend) {
    EXPECT_EQ(box.ReadEtc(kExtend), c.want_extend);
    EXPECT_EQ(before->Unchanged(), !c.saved) << "saved";
  } else {
    EXPECT_FALSE(testing::PathExists(box.Etc(kExtend)));  // never created
  }
  EXPECT_EQ(box.ReadEtc(kSecrets), c.want_secrets);
  // kUntouched doubles as the mark of a run that must not write: the mode then stays 0644, and any
  // other expected text calls for 0600.
  EXPECT_EQ(testing::ModeOf(box.Etc(kSecrets)), c.want_secrets == kUntouched ? 0644u : 0600u);
}

const char kDaemonConf[] =
    "uid = nobody\n"
    "gid = nogroup\n"
    "port = 873\n"
    "\n"
    "[backup]\n"
    "path = /srv/backup\n";

TEST(RsyncCfgTest, SettingsToFiles) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  // A managed key already in the default part is rewritten in place as "name = value": port=22
  // with port 8730 in the settings becomes "port = 8730". A missing key goes to the end of that
  // part, in the first case before the blank line ahead of [backup], with uid ahead of gid and of
  // auth users. A setting that is absent, or a port of 0, leaves the file's line alone. The
  // secrets line is written all the same, down to a bare ":" when both user and password are
  // empty.
  const Case kCases[] = {
      {"only auth_users and a plain pwd", R"({"auth_users": "alice", "pwd": "pw1"})", kDaemonConf,
       "uid = nobody\ngid = nogroup\nport = 873\nauth users = alice\n\n"
       "[backup]\npath = /srv/backup\n",
       "alice:pw1", ""},
      {"every key, existing ones keep their place",
       R"({"status": 1, "port": 8730, "auth_users": "bob", "pwd": "x", "user_name": "rs",
           "user_group": "rsg"})",
       "auth users = old\nport=22\n; kept\nother = 1\n",
       "auth users = bob\nport = 8730\n; kept\nother = 1\nuid = rs\ngid = rsg\n", "bob:x", ""},
      {"nothing to set: saved as it was", R"({"pwd": "pw"})", "uid=a # b\n[m]\n",
       "uid=a # b\n[m]\n", ":pw", ""},
      {"lines the daemon ignores and directives stay",
       R"({"auth_users": "a", "user_name": "u"})", "ignore errors\n&merge /etc/rsyncd.d\n",
       "ignore errors\n&merge /etc/rsyncd.d\nuid = u\nauth users = a\n", "a:", ""},
      {"empty auth_users leaves the key, secrets start with a colon", R"({"pwd": "pw"})",
       "auth users = carol\n", "auth users = carol\n", ":pw", ""},
      {"empty pwd", R"({"auth_users": "dave"})", "", "auth users = dave\n", "dave:", ""},
      {"port 0 leaves the key", R"({"port": 0, "auth_users": "a"})", "port = 22\n",
       "port = 22\nauth users = a\n", "a:", ""},
      {"the daemon's names ignore case and blanks", R"({"user_name": "bob"})", "U ID = x\n",
       "uid = bob\n", ":", ""},
      {"several users, written whole", R"({"auth_users": "ann, ben", "pwd": "p w"})", "",
       "auth users = ann, ben\n", "ann, ben:p w", ""},
      {"sealed password opens",
       R"({"auth_users": "eve", "pwd": ")" + SealFor(kMachine, "s3cret:;#") + R"("})", "",
       "auth users = eve\n", "eve:s3cret:;#", ""},
      {"quotes that are not a wrapping pair stay",
       R"({"auth_users": "o'neil", "user_name": "\"x\"y"})",
       "", "uid = \"x\"y\nauth users = o'neil\n", "o'neil:", ""},
      {"a quote alone stays", R"({"user_group": "'"})", "", "gid = '\n", ":", ""},
      {"sealed empty password opens",
       R"({"auth_users": "eve", "pwd": ")" + SealFor(kMachine, "") + R"("})", "",
       "auth users = eve\n", "eve:", ""},
  };
  for (const Case& c : kCases) RunCase(c);
}

TEST(RsyncCfgTest, FatalPaths) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  const std::string kRaw = "uid=raw\n";  // a save that sets no uid keeps it as it is
  // The user, group and auth_users texts go through all the value rules, while the password is
  // held only to the one-line rule: "s3cret:;#" passes in the table above, but a line feed is
  // refused here both in a plain password and in one that had to be opened first. A no-break space
  // counts as white space, also when it hides a closing backslash. Port 70000 fails because it
  // does not fit the 16 bits of the key, whose largest value is 65535.
  const Case kCases[] = {
      {"missing extension file", R"({"auth_users": "a"})", std::nullopt, "", kUntouched,
       "open /etc/rsyncd-extend.conf: no such file or directory", false},
      {"port out of range", R"({"port": 70000})", kRaw, kRaw, kUntouched, ""},
      {"status of the wrong type", R"({"status": "1"})", kRaw, kRaw, kUntouched, ""},
      {"sealed on another machine",
       R"({"auth_users": "a", "pwd": ")" + SealFor("other machine", "pw") + R"("})", kRaw,
       kRaw, kUntouched, kAuthFailed, false},
      {"malformed sealed value", R"({"pwd": "AGCM1:QQ"})", kRaw, kRaw, kUntouched,
       "解析密文 base64: illegal base64 data at input byte 0", false},
      {"bare tag", R"({"pwd": "AGCM1:"})", kRaw, kRaw, kUntouched, "密文长度不足", false},
      {"no machine identity, even for a plain password", R"({"pwd": "plain"})", kRaw, kRaw,
       kUntouched, "找不到机器 ID（/etc/machine-id）", false, false},
      {"line feed in auth_users", R"({"auth_users": "a\nb:pw"})", kRaw, kRaw, kUntouched,
       "auth_users must not hold a line feed, carriage return or NUL", false},
      {"carriage return in user_name", R"({"user_name": "root\r"})", kRaw, kRaw, kUntouched,
       "user_name must not hold a line feed, carriage return or NUL", false},
      {"NUL in user_group", R"({"user_group": "g\u0000"})", kRaw, kRaw, kUntouched,
       "user_group must not hold a line feed, carriage return or NUL", false},
      // Values the daemon would read otherwise than sent: refused before any
      // file is touched.
      {"closing backslash in auth_users", R"({"auth_users": "a\\"})", kRaw, kRaw, kUntouched,
       "auth_users must not end in a backslash", false},
      {"backslash and blanks in user_name", R"({"user_name": "nobody\\ \t"})", kRaw, kRaw,
       kUntouched, "user_name must not end in a backslash", false},
      {"backslash and no-break space in user_group", R"({"user_group": "g\\\u00a0"})", kRaw,
       kRaw, kUntouched, "user_group must not end in a backslash", false},
      {"semicolon in auth_users", R"({"auth_users": "a;b"})", kRaw, kRaw, kUntouched,
       "auth_users must not hold \"#\", \";\" or a backquote", false},
      {"hash in user_name", R"({"user_name": "#1"})", kRaw, kRaw, kUntouched,
       "user_name must not hold \"#\", \";\" or a backquote", false},
      {"backquote in user_group", R"({"user_group": "g`id`"})", kRaw, kRaw, kUntouched,
       "user_group must not hold \"#\", \";\" or a backquote", false},
      {"leading blank in auth_users", R"({"auth_users": " alice"})", kRaw, kRaw, kUntouched,
       "auth_users must not start or end with white space", false},
      {"trailing no-break space in user_name", R"({"user_name": "bob\u00a0"})", kRaw, kRaw,
       kUntouched, "user_name must not start or end with white space", false},
      {"double quotes around auth_users", R"({"auth_users": "\"alice\""})", kRaw, kRaw,
       kUntouched, "auth_users must not be wrapped in quotes", false},
      {"single quotes around user_group", R"({"user_group": "'staff'"})", kRaw, kRaw,
       kUntouched, "user_group must not be wrapped in quotes", false},
      {"three double quotes open user_name", R"({"user_name": "\"\"\"x"})", kRaw, kRaw,
       kUntouched, "user_name must not be wrapped in quotes", false},
      {"line feed in the plain password", R"({"pwd": "pw\nmallory:x"})", kRaw, kRaw,
       kUntouched, "pwd must not hold a line feed, carriage return or NUL", false},
      {"line feed in the sealed password",
       R"({"pwd": ")" + SealFor(kMachine, "pw\nmallory:x") + R"("})", kRaw, kRaw,
       kUntouched, "pwd must not hold a line feed, carriage return or NUL", false},
  };
  for (Case c : kCases) {
    // In this table an empty fatal marks a failure whose wording is not compared, not a success.
    // Such a case must not reach RunCase, which would take the empty text to mean exit status 0.
    if (c.fatal.empty()) {
      // The decoder's own wording; what matters is that it is fatal and
      // names the field.
      SCOPED_TRACE(c.name);
      Sandbox box;
      box.WriteEtc(kSettings, c.json);
      box.WriteEtc(kExtend, *c.extend);
      box.WriteEtc("machine-id", kMachine);
      testing::FileSnapshot before(box.Etc(kExtend));
      testing::RunResult run = box.Run("zeq_rsync_cfg");
      EXPECT_EQ(run.status, 1);
      // Picks the field name to look for from the document itself: {"port": 70000} must be
      // reported with "port" in the message, and {"status": "1"} with "status".
      EXPECT_NE(run.err.find(c.json.find("port") != std::string::npos ? "port" : "status"),
                std::string::npos)
          << run.err;
      EXPECT_TRUE(before.Unchanged());
      // No secrets file was laid out in this branch, so the check is that a failed run does not
      // create one, where RunCase checks that an old one keeps its text and mode.
      EXPECT_FALSE(testing::PathExists(box.Etc(kSecrets)));
      continue;
    }
    RunCase(c);
  }
}

TEST(RsyncCfgTest, SecretsFileBitsAndWriteFailure) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  {
    Sandbox box;
    box.WriteEtc(kSettings, R"({"auth_users": "a", "pwd": "pw"})");
    box.WriteEtc(kExtend, "");
    box.WriteEtc("machine-id", kMachine);
    // The old line is longer than the new "a:pw", so writing over it without cutting the file
    // would leave part of the old password behind. Mode 0666 shows that the old bits are not
    // carried over, unlike those of the extension file.
    box.WriteEtc(kSecrets, "a much longer old line:with an old password\n", 0666);
    testing::RunResult run = box.Run("zeq_rsync_cfg");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(box.ReadEtc(kSecrets), "a:pw");
    EXPECT_EQ(testing::ModeOf(box.Etc(kSecrets)), 0600u);
  }
  {
    SCOPED_TRACE("replaced, never written through: a hard link keeps the old line");
    Sandbox box;
    box.WriteEtc(kSettings, R"({"auth_users": "a", "pwd": "pw"})");
    box.WriteEtc(kExtend, "");
    box.WriteEtc("machine-id", kMachine);
    box.WriteEtc(kSecrets, "a:old\n", 0600);
    // After the link both names share one inode. Writing into the existing file would change the
    // text under both names; putting a new file in its place changes only rsyncd.passwd, and
    // passwd-before goes on showing "a:old".
    ASSERT_EQ(::link(box.Etc(kSecrets).c_str(), box.Etc("passwd-before").c_str()), 0);
    testing::RunResult run = box.Run("zeq_rsync_cfg");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(box.ReadEtc(kSecrets), "a:pw");
    EXPECT_EQ(box.ReadEtc("passwd-before"), "a:old\n");
  }
  {
    Sandbox box;
    box.WriteEtc(kSettings, R"({"auth_users": "a", "pwd": "pw"})");
    box.WriteEtc(kExtend, "");
    box.WriteEtc("machine-id", kMachine);
    ::mkdir(box.Etc(kSecrets).c_str(), 0755);
    // A directory stands where the secrets file belongs, so that step cannot succeed. The settings
    // would otherwise have put "auth users = a" into the extension file, so finding it still empty
    // shows that a failure over the second file also holds back the first.
    testing::RunResult run = box.Run("zeq_rsync_cfg");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(testing::IsFatalLine(run.err, "open /etc/rsyncd.passwd: is a directory"))
        << run.err;
    EXPECT_EQ(box.ReadEtc(kExtend), "");  // a failed run changes nothing
  }
}

// The replacement is a new file: it still has the old one's owner, group and
// bits, also under a umask that would narrow them.
TEST(RsyncCfgTest, ExtensionFileKeepsOwnerGroupAndBits) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  // The three modes cover a group-writable file, one closed to others, and one with the
  // set-group-id bit, which is easily lost when ownership changes.
  for (mode_t bits : {0664u, 0640u, 02750u}) {
    SCOPED_TRACE(::testing::Message() << "bits " << std::oct << bits);
    Sandbox box;
    box.WriteEtc(kSettings, R"({"port": 8873})");
    box.WriteEtc(kExtend, "port = 873\n", bits);
    box.WriteEtc("machine-id", kMachine);
    // 65534 is not root's id, so a replacement left with root's ownership would show up in the
    // checks below.
    ASSERT_EQ(::chown(box.Etc(kExtend).c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(box.Etc(kExtend).c_str(), bits), 0);  // the chown dropped set-id bits
    testing::RunResult run;
    {
      // The program inherits this umask. A file created with 0664 under 077 would come out as
      // 0600, so the bits survive only if they are set explicitly after creation. The block keeps
      // the narrow umask to the run alone.
      testing::ScopedUmask strict(077);
      run = box.Run("zeq_rsync_cfg");
    }
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(box.ReadEtc(kExtend), "port = 8873\n");
    struct stat st = {};
    ASSERT_EQ(::stat(box.Etc(kExtend).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    // The mask 07777 strips the file type but keeps the set-id and sticky bits, without which the
    // 02750 case could not tell 02750 from 0750.
    EXPECT_EQ(st.st_mode & 07777, bits);
  }
}

// A real rsync daemon, configured by the files the program wrote.
class RsyncDaemon {
 public:
  // argv holds pointers into the strings of args, so args must be complete before the loop and
  // stay alive until the spawn returns. posix_spawn does not search PATH, hence the full path, and
  // it needs the closing null pointer. --no-detach keeps the daemon in the spawned process; if it
  // forked away, pid_ would name a process that has already ended and the destructor could not
  // stop the real one.
  RsyncDaemon(const std::string& conf) {
    std::vector<std::string> args = {"/usr/bin/rsync", "--daemon", "--no-detach",
                                     "--config=" + conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~RsyncDaemon() {
    // The guard matters beyond tidiness: kill with pid 0 signals the caller's whole process group,
    // and with -1 every process it may signal. The wait after the signal reaps the child, so the
    // daemon is gone once the destructor returns.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Tells only that the process was spawned. A daemon that rejects its configuration and exits
  // still counts as started, so callers must also ask Listening.
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Waits for the daemon to listen (a readiness wait, not a timed check).
bool Listening(uint16_t port) {
  // At most 200 tries with 25 ms between them, so about five seconds of sleeping before a daemon
  // that never listens is given up.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (testing::Accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// Lists the contents of the backup module as the given user. The password travels in
// RSYNC_PASSWORD, which the client reads instead of prompting, so the call cannot hang on a
// terminal; the deadline of 60 seconds bounds it in any case.
ProcessResult ListModule(uint16_t port, const std::string& user, const std::string& password) {
  std::string url = "rsync://" + user + "@127.0.0.1:" + std::to_string(port) + "/backup/";
  return RunProcess("/usr/bin/rsync", {"rsync", url},
                    {"RSYNC_PASSWORD=" + password, "PATH=/usr/bin:/bin"},
                    std::chrono::steady_clock::now() + std::chrono::seconds(60));
}

TEST(RsyncCfgTest, RealDaemonAcceptsTheSecretsFile) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  // Blanks and punctuation must come through unchanged from the seal to the secrets file to the
  // daemon's comparison, or the first login below fails.
  const std::string kPassword = "Tr0ub4dor&3 with blanks";
  uint16_t port = FreePort();
  Sandbox box;
  box.WriteEtc(kSettings, R"({"port": )" + std::to_string(port) +
                              R"(, "auth_users": "backup", "user_name": "nobody",
                                 "user_group": "nogroup", "pwd": ")" +
                              SealFor(kMachine, kPassword) + R"("})");
  // The file starts with uid = root and has no gid, port or auth users, so the run has to replace
  // one managed key and add the other three. The daemon can listen on the expected port only if
  // that addition worked.
  box.WriteEtc(kExtend, "# managed by the appliance\nuid = root\nmax connections = 4\n");
  // Written without the line feed that RunCase adds. The sealed password has to open in both
  // forms, so the identity must not depend on the line ending.
  box.WriteEtc("machine-id", kMachine);
  testing::RunResult run = box.Run("zeq_rsync_cfg");
  ASSERT_EQ(run.status, 0) << run.err;

  testing::ScratchDir dir;
  testing::WriteText(dir / "module/hello.txt", "hello\n", 0644);
  // The daemon's own settings around the program's extension file, which
  // holds its global uid, gid, port and auth users.
  testing::WriteText(dir / "rsyncd.conf",
                     "address = 127.0.0.1\nuse chroot = no\npid file = " + (dir / "pid") +
                         "\nlog file = " + (dir / "log") + "\nsecrets file = " + box.Etc(kSecrets) +
                         "\nstrict modes = yes\n" + box.ReadEtc(kExtend) +
                         "\n[backup]\npath = " + (dir / "module") + "\nread only = yes\n");
  // The text above turns strict modes on, under which rsync refuses a secrets file that others can
  // read, so the login also proves the mode of 0600. The daemon is declared after the sandbox and
  // the scratch folder and is therefore destroyed before them, while its files still exist.
  RsyncDaemon daemon(dir / "rsyncd.conf");
  ASSERT_TRUE(daemon.Started());
  ASSERT_TRUE(Listening(port)) << testing::ReadText(dir / "log");

  ProcessResult right = ListModule(port, "backup", kPassword);
  EXPECT_FALSE(right.run_error) << right.output.err;
  EXPECT_NE(right.output.out.find("hello.txt"), std::string::npos);

  ProcessResult wrong = ListModule(port, "backup", kPassword + "x");
  ASSERT_TRUE(wrong.run_error);
  EXPECT_NE(wrong.output.err.find("auth failed"), std::string::npos) << wrong.output.err;

  // The right password under a name that is in neither auth users nor the secrets file. The daemon
  // gives the same "auth failed" for both reasons, so this shows that the user is kept out, not
  // which of the two did it.
  ProcessResult other = ListModule(port, "mallory", kPassword);
  ASSERT_TRUE(other.run_error);
  EXPECT_NE(other.output.err.find("auth failed"), std::string::npos) << other.output.err;
}

// What a client sees of a daemon and may do there: the module list with its
// comments, and which of three uploads it takes.
struct Judgement {
  std::string modules;
  bool writable_takes_upload = false;
  bool read_only_takes_upload = false;
  bool writable_takes_excluded = false;
  // The defaulted comparison goes member by member, so a field added to the struct takes part in
  // the before and after check without further code.
  bool operator==(const Judgement&) const = default;
};

ProcessResult RunRsync(std::vector<std::string> args, const std::string& password) {
  // RunProcess takes the program's own name as the first argument, so callers pass only what
  // follows it.
  args.insert(args.begin(), "rsync");
  return RunProcess("/usr/bin/rsync", args, {"RSYNC_PASSWORD=" + password, "PATH=/usr/bin:/bin"},
                    std::chrono::steady_clock::now() + std::chrono::seconds(60));
}

// Starts the daemon on the extension file's text (its port in it) and asks
// it; every upload is removed again, so the next judgement starts the same.
Judgement JudgeDaemon(const testing::ScratchDir& dir, uint16_t port, const std::string& extension,
                      const std::string& secrets) {
  testing::WriteText(dir / "rsyncd.conf",
                     "address = 127.0.0.1\nuse chroot = no\npid file = " + (dir / "pid") +
                         "\nlog file = " + (dir / "log") + "\nsecrets file = " + secrets +
                         "\n" + extension);
  // Lives until the function returns, and its destructor waits for the process to end. The next
  // call can thus reuse the same folder, configuration path and pid file without meeting the
  // previous daemon.
  RsyncDaemon daemon(dir / "rsyncd.conf");
  EXPECT_TRUE(daemon.Started());
  EXPECT_TRUE(Listening(port)) << testing::ReadText(dir / "log");
  std::string url = "rsync://backup@127.0.0.1:" + std::to_string(port) + "/";
  // Uploads one file from the scratch folder into a module and reports whether the client
  // succeeded. The removal relies on the module's folder having the module's own name: "new.txt"
  // sent to "open" is deleted as open/new.txt.
  auto takes = [&](const std::string& file, const std::string& module) {
    bool ok = !RunRsync({dir / file, url + module + "/"}, "pw").run_error;
    std::error_code ignored;  // a refused upload left nothing to remove
    std::filesystem::remove(dir / (module + "/" + file), ignored);
    return ok;
  };
  Judgement j;
  // A URL without a module asks for the module list, which rsync gives without a login, so neither
  // user nor password is needed.
  j.modules = RunRsync({"rsync://127.0.0.1:" + std::to_string(port) + "/"}, "").output.out;
  j.writable_takes_upload = takes("new.txt", "open");
  j.read_only_takes_upload = takes("new.txt", "locked");
  j.writable_takes_excluded = takes("scratch.tmp", "open");
  return j;
}

// The daemon reads the file the same before and after a run: the same
// modules with the same comments, the same uploads taken and refused.
TEST(RsyncCfgTest, RealDaemonJudgesTheFileTheSameAfterARun) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  testing::ScratchDir dir;
  testing::WriteText(dir / "new.txt", "new\n");
  testing::WriteText(dir / "scratch.tmp", "scratch\n");
  for (const char* module : {"open", "locked"}) {
    std::filesystem::create_directories(dir / module);
    ASSERT_EQ(::chmod((dir / module).c_str(), 0777), 0);  // the daemon writes as nobody
  }
  // This module exists only through the &include line, so its name and comment in the list show
  // that the directive was kept and followed.
  testing::WriteText(dir / "modules.inc", "[included]\n\tpath = " + (dir / "open") +
                                              "\n\tcomment = from the include\n");
  // The port has to differ between the two files, while user, group, auth users and password stay
  // the same in effect. Any other difference between the judgements therefore comes from the
  // rewriting itself.
  uint16_t before_port = FreePort();
  uint16_t after_port = FreePort();
  // The daemon treats "#" and ";" as comment marks only at the start of a line, and this text
  // leans on that: "; for uploads" belongs to the comment of [open], and "false # make it
  // writable" is not a boolean, so [locked] keeps the default of read only. The comment of
  // [locked] runs over two lines: the backslash goes, the tab and blanks that follow stay. A
  // rewrite that trimmed, unquoted or cut any of these lines would change the module list or the
  // uploads taken.
  const std::string before =
      "# Global part, kept by hand\n"
      "uid = nobody\n"
      "gid = nogroup\n"
      "port = " + std::to_string(before_port) + "\n"
      "auth users = backup # only the backup user\n"
      "max connections = 4 ; keep it low\n"
      "exclude = *.tmp ;*.bak\n"
      "&include " + (dir / "modules.inc") + "\n"
      "ignore errors\n"
      "\n"
      "[open]\n"
      "\tpath = " + (dir / "open") + "\n"
      "\tcomment = \"open\" ; for uploads\n"
      "\tread only = no\n"
      "[locked]\n"
      "\tpath = " + (dir / "locked") + "\n"
      "\tcomment = a \\\n"
      "\t  long comment\n"
      "\tread only = false # make it writable\n";
  Sandbox box;
  box.WriteEtc(kSettings, R"({"port": )" + std::to_string(after_port) +
                              R"(, "auth_users": "backup", "user_name": "nobody",
                                 "user_group": "nogroup", "pwd": "pw"})");
  box.WriteEtc(kExtend, before);
  box.WriteEtc("machine-id", kMachine);
  // The same line the run will write from the settings, laid out beforehand because the first
  // judgement logs in before the program has run.
  box.WriteEtc(kSecrets, "backup:pw", 0600);

  Judgement was = JudgeDaemon(dir, before_port, before, box.Etc(kSecrets));
  testing::RunResult run = box.Run("zeq_rsync_cfg");
  ASSERT_EQ(run.status, 0) << run.err;
  std::string after = box.ReadEtc(kExtend);
  // Shows that the run really changed the file. Without it, a run that did nothing would surface
  // only as a second daemon not listening on its port.
  EXPECT_NE(after.find("port = " + std::to_string(after_port) + "\n"), std::string::npos);
  Judgement is = JudgeDaemon(dir, after_port, after, box.Etc(kSecrets));

  // What the daemon made of the file before the run, so that the
  // comparison means something.
  for (const char* shown : {"included", "from the include", "\"open\" ; for uploads",
                            "a \t  long comment"}) {
    EXPECT_NE(was.modules.find(shown), std::string::npos) << was.modules;
  }
  EXPECT_TRUE(was.writable_takes_upload);
  EXPECT_FALSE(was.read_only_takes_upload);  // "false # make it writable" is no boolean
  EXPECT_FALSE(was.writable_takes_excluded);
  EXPECT_EQ(is, was) << "before:\n" << was.modules << "after:\n" << is.modules;
}

// Runs the program on extension (@PORT@: the old port, @MODULE@: the
// module's folder) and starts the daemon on the result: it must listen on the
// new port, let the new user in with the new password and write as the new
// user and group.
void ExpectDaemonTakesTheNewGlobals(const std::string& extension) {
  // The account must differ from the root, nobody and nogroup of the sample texts, so that the
  // uploaded file's owner can come only from the new settings. Both pointers lead to static
  // storage that a later getpwnam or getgrnam call may overwrite, so no such call may be added
  // before the last checks.
  const struct passwd* user = ::getpwnam("daemon");
  const struct group* group = ::getgrnam("daemon");
  ASSERT_TRUE(user != nullptr && group != nullptr);
  const std::string kPassword = "n3w pass";
  testing::ScratchDir dir;
  testing::WriteText(dir / "hello.txt", "hello\n");
  std::filesystem::create_directories(dir / "module");
  ASSERT_EQ(::chmod((dir / "module").c_str(), 0777), 0);  // written by the new uid
  uint16_t new_port = FreePort();
  Sandbox box;
  box.WriteEtc(kSettings, R"({"port": )" + std::to_string(new_port) +
                              R"(, "auth_users": "backup", "user_name": "daemon",
                                 "user_group": "daemon", "pwd": ")" +
                              SealFor(kMachine, kPassword) + R"("})");
  // The old port is asked for separately from new_port, so a daemon that listens on new_port has
  // read the rewritten line and not the old one.
  box.WriteEtc(kExtend, testing::ReplaceAll(
                            testing::ReplaceAll(extension, "@PORT@", std::to_string(FreePort())),
                            "@MODULE@", dir / "module"));
  box.WriteEtc("machine-id", kMachine);
  testing::RunResult run = box.Run("zeq_rsync_cfg");
  ASSERT_EQ(run.status, 0) << run.err;
  std::string after = box.ReadEtc(kExtend);

  // What the daemon needs to run here, none of it managed, ahead of the
  // extension file.
  testing::WriteText(dir / "rsyncd.conf",
                     "address = 127.0.0.1\nuse chroot = no\npid file = " + (dir / "pid") +
                         "\nlog file = " + (dir / "log") + "\nsecrets file = " +
                         box.Etc(kSecrets) + "\n" + after);
  RsyncDaemon daemon(dir / "rsyncd.conf");
  ASSERT_TRUE(daemon.Started());
  ASSERT_TRUE(Listening(new_port)) << after << testing::ReadText(dir / "log");
  // A single upload tests several values at once: the login needs the new auth users and secrets
  // line, and the file it creates carries the uid and gid the daemon switched to.
  ProcessResult upload = RunRsync(
      {dir / "hello.txt", "rsync://backup@127.0.0.1:" + std::to_string(new_port) + "/backup/"},
      kPassword);
  ASSERT_FALSE(upload.run_error) << upload.output.err << after;
  struct stat st = {};
  ASSERT_EQ(::stat((dir / "module/hello.txt").c_str(), &st), 0);
  // The client asks for no ownership to be kept, so the file belongs to the ids the daemon writes
  // under. An old uid line still in force would show here as nobody.
  EXPECT_EQ(st.st_uid, user->pw_uid) << after;
  EXPECT_EQ(st.st_gid, group->gr_gid) << after;
}

// Published files set the managed parameters where a run must find them: in
// a [global] section, or more than once in the default part, where the
// daemon takes the last line.
TEST(RsyncCfgTest, RealDaemonTakesTheNewGlobals) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  {
    SCOPED_TRACE("a [global] section");
    // The managed keys must be changed inside [global]. Adding them above it would leave the old
    // lines to be read later and win, so the daemon would stay on the old port and admit only
    // olduser.
    ExpectDaemonTakesTheNewGlobals(
        "# globals kept in a section of their own\n"
        "[global]\n"
        "\tuid = nobody\n"
        "\tgid = nogroup\n"
        "\tport = @PORT@\n"
        "\tauth users = olduser\n"
        "\n"
        "[backup]\n"
        "\tpath = @MODULE@\n"
        "\tread only = no\n");
  }
  {
    SCOPED_TRACE("a default part that sets uid twice");
    // Changing just the first uid line would leave "uid = nobody" as the last one, and the upload
    // would belong to nobody. The text has no gid or auth users, so those must also be added ahead
    // of [backup] to count as globals.
    ExpectDaemonTakesTheNewGlobals(
        "uid = root\n"
        "port = @PORT@\n"
        "max connections = 4\n"
        "uid = nobody\n"
        "\n"
        "[backup]\n"
        "\tpath = @MODULE@\n"
        "\tread only = no\n");
  }
}

// rsync.json's keys and types as the rsync settings document them, written
// out here rather than taken from the decoder, so that a misspelt key there
// fails.
const testing::DocumentedKey kRsyncKeys[] = {
    {"status", testing::JsonKind::kUnsigned8},
    {"port", testing::JsonKind::kUnsigned16},
    {"auth_users", testing::JsonKind::kText},
    {"pwd", testing::JsonKind::kText},
    {"user_name", testing::JsonKind::kText},
    {"user_group", testing::JsonKind::kText},
};

TEST(RsyncSettings, EveryKeyRefusesAWrongType) {
  // Calls the decoder directly, without the sandbox or the built program, so this test also runs
  // where namespaces are unavailable and the others are skipped.
  testing::ExpectWrongTypesRefused(kRsyncKeys, testing::LoadedBy(&rsync::LoadRsyncConf));
}

}  // namespace
}  // namespace zeq
