// zeq_ftp_cfg run as built in the Sandbox: a scratch /etc, a recording
// systemctl and the real sed. Nothing here looks at /etc/base, which the
// program's start-up may create when run as root. The settings record's
// decoding is tested directly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "fileservice/ftp.h"
#include "testing/sandbox.h"
#include "testing/settings_keys.h"
#include "utils/config/config.h"
#include "utils/fileutils.h"

namespace zeq {
namespace {

using testing::IsFatalLine;
using testing::Sandbox;

// Builds a scratch /etc, runs the program on it, then compares the exit status, the error output,
// the resulting files and the calls recorded by stubbed commands. Tables hold the cases that
// differ only in data, and each row gets its own Sandbox so that files and recorded calls cannot
// carry over to the next. Successful runs are mostly judged by reducing the written file to a map
// with FirstValues and comparing it with kDefaults plus the row's changes. Failing runs that start
// with a configuration take a FileSnapshot first, to prove that the error came before the write.
// The last test calls the settings loader in this process instead.
constexpr char kProgram[] = "zeq_ftp_cfg";
// Paths are relative to /etc, as the Sandbox helpers take them; the expected error texts spell out
// the full path the program sees.
constexpr char kSettings[] = "xol/config/ftp.json";
constexpr char kConf[] = "smbftpd/smbftpd.conf";
constexpr char kRules[] = "rsyslog.d/40-module-log.conf";
// A recorded call puts each argument in its own brackets, so this stands for systemctl restart
// rsyslog.service and would not match a call with an extra argument.
constexpr char kRestart[] = "[restart][rsyslog.service]";
// SwitchLogging drops the cause and reports this one text, so a missing rule file, a failed sed
// and a failed restart look alike here; the tests tell them apart by the files and the recorded
// calls.
constexpr char kSwitchFailed[] = "ftp switch log configuration failed";

// Every managed key with its default, "ServerName" with the sandbox's name.
const std::map<std::string, std::string> kDefaults = {
    {"Port", "21"},
    {"PassiveModePortRange", "55536-56559"},
    {"MaxConnection", "100"},
    {"MaxConnectionPerIP", "10"},
    {"SupportUTF8Client", "Yes"},
    {"UsingUTF8FileSystem", "Yes"},
    {"CharsetEncoding", "UTF-8"},
    {"EmptyPasswdLogin", "Yes"},
    {"TimeOut", "900"},
    {"DefaultMode", "SMB"},
    {"SecurityPolicy", "both"},
    {"EncryptionType", "both"},
    {"AnonymousLogin", "No"},
    {"NoLoginList", "0"},
    {"LogCommand", "Yes"},
    {"DoWtmpLog", "Yes"},
    {"ShareConfPath", "/etc/smbftpd/smbftpd-share.conf"},
    {"ServerName", std::string(Sandbox::kHostname)},
};

// Each key's value on its first line, as the merge sees the file.
std::map<std::string, std::string> FirstValues(const std::string& path) {
  auto parsed = ParsConfig(path);
  EXPECT_TRUE(parsed.has_value()) << path;
  std::map<std::string, std::string> first;
  // The expectation above does not stop the function, so a failed parse must not be dereferenced;
  // the empty map returned then fails the caller's comparison too.
  if (parsed) {
    for (const ConfigLine& l : parsed->lines) {
      // try_emplace leaves an existing key alone, so for "Port 2121" followed by "Port 2100" the
      // map holds 2121. That mirrors the merge, which rewrites just the first line of a repeated
      // key. Comments and blank lines are not entries and are skipped.
      if (l.kind == ConfigLine::Kind::kEntry) first.try_emplace(std::string(l.key), l.value);
    }
  }
  return first;
}

class FtpCfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, which is why tests that build their
    // own Sandbox still use this fixture.
    if (!testing::CanUseNamespaces()) GTEST_SKIP() << "needs root for mount namespaces";
    // Covers sb_ alone: a test with a local Sandbox has to stub systemctl there before it can ask
    // for the recorded calls.
    sb_.Stub("systemctl");
  }
  Sandbox sb_;
};

// Packs the awkward inputs into one file: an unmanaged key whose value has a double space, an
// indented key with runs of blanks, a key with no value (DoWtmpLog), an indented comment,
// certificate lines, a second Port, and a last line without a newline.
const char kRealisticConf[] =
    "# smbftpd server configuration\n"
    "\n"
    "Port 21\n"
    "ServerName old-name\n"
    "MaxConnection 50\n"
    "MaxConnectionPerIP 5\n"
    "PassiveModePortRange 55536-56559\n"
    "  TimeOut   600\n"
    "DefaultMode SMB\n"
    "SecurityPolicy both\n"
    "EncryptionType both\n"
    "SSLCertFile /etc/ssl/custom.crt\n"
    "SSLKeyFile /etc/ssl/custom.key\n"
    "SupportUTF8Client Yes\n"
    "UsingUTF8FileSystem No\n"
    "CharsetEncoding UTF-8\n"
    "EmptyPasswdLogin Yes\n"
    "AnonymousLogin No\n"
    "NoLoginList 0\n"
    "LogCommand Yes\n"
    "DoWtmpLog\n"
    "ShareConfPath /etc/smbftpd/smbftpd-share.conf\n"
    "\t# site settings\n"
    "Banner Welcome to the  appliance\n"
    "Port 2100";

TEST_F(FtpCfgTest, MergesEverySettingIntoTheServerConfiguration) {
  // The status and sftp fields are valid but must leave no trace in the result, and en_log_status
  // 0 is neither on (1) nor off (2), so the logger's rules stay out of this run.
  sb_.WriteEtc(kSettings,
               R"({"status":1,"port_range_st":50000,"port_range_en":50100,"ftp_port":2121,)"
               R"("sftp_status":1,"sftp_port":2222,"max_connection":200,)"
               R"("max_connection_per_ip":8,"using_utf_8_status":1,"en_log_status":0})");
  // Mode 0640 differs from the 0644 of a newly created file, so the mode check below can tell a
  // kept mode from a fresh one.
  sb_.WriteEtc(kConf, kRealisticConf, 0640);
  auto r = sb_.Run(kProgram);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Compares the whole text because order and spacing matter here. Lines stay in place, only the
  // first Port changes, "  TimeOut   600" becomes "TimeOut 900" from the defaults, and DoWtmpLog
  // gains its value. Indentation goes, the double space inside Banner stays, and the last line
  // gains a newline.
  EXPECT_EQ(sb_.ReadEtc(kConf),
            "# smbftpd server configuration\n"
            "\n"
            "Port 2121\n"
            "ServerName zeq-test-host\n"
            "MaxConnection 200\n"
            "MaxConnectionPerIP 8\n"
            "PassiveModePortRange 50000-50100\n"
            "TimeOut 900\n"
            "DefaultMode SMB\n"
            "SecurityPolicy both\n"
            "EncryptionType both\n"
            "SSLCertFile /etc/ssl/custom.crt\n"
            "SSLKeyFile /etc/ssl/custom.key\n"
            "SupportUTF8Client Yes\n"
            "UsingUTF8FileSystem Yes\n"
            "CharsetEncoding UTF-8\n"
            "EmptyPasswdLogin Yes\n"
            "AnonymousLogin No\n"
            "NoLoginList 0\n"
            "LogCommand Yes\n"
            "DoWtmpLog Yes\n"
            "ShareConfPath /etc/smbftpd/smbftpd-share.conf\n"
            "# site settings\n"
            "Banner Welcome to the  appliance\n"
            "Port 2100\n");
  EXPECT_EQ(testing::ModeOf(sb_.Etc(kConf)), 0640u);
  EXPECT_TRUE(sb_.Calls("systemctl").empty());
}

TEST_F(FtpCfgTest, MissingConfigurationCreatedWithTheEighteenEntries) {
  sb_.WriteEtc(kSettings, "{}");
  // The directory has to exist already: the program creates the file but not its parent, as
  // UnwritableOrUnreadablePaths shows.
  sb_.MakeEtcDir("smbftpd");
  auto r = sb_.Run(kProgram);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FirstValues(sb_.Etc(kConf)), kDefaults);
  std::string text = sb_.ReadEtc(kConf);
  // FirstValues would hide a repeated key or a stray comment; the line count rules both out.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18);
  // ApplySettings erases both certificate keys from the table before the merge, so a new file must
  // not mention them.
  EXPECT_EQ(text.find("SSL"), std::string::npos);
  EXPECT_EQ(testing::ModeOf(sb_.Etc(kConf)), 0644u);
}

// A settings document and the managed values that differ from the defaults.
struct ValueCase {
  const char* name;
  std::string json;
  // Written even when it is "", so such a row starts from an empty file, not from a missing one.
  std::string conf;  // the file before the run
  // Laid over kDefaults; an empty map means that all eighteen keys must end at their defaults,
  // whatever conf held.
  std::map<std::string, std::string> changed;
};

// Values start from the defaults, never from the old file, so "Port 2121" with {} ends as 21. Zero
// means not set: a range needs both ends, so a start of 60000 alone keeps 55536-56559, while 60000
// to 50000 is written unchecked. 4294967296 is 2^32, which a 32-bit field would cut to 0 and so
// lose to the default of 10.
const ValueCase kValueCases[] = {
    {"empty object: defaults, even over other values", "{}",
     "Port 2121\nUsingUTF8FileSystem No\nMaxConnection 7\n", {}},
    {"ftp port", R"({"ftp_port":65535})", "", {{"Port", "65535"}}},
    {"utf-8 off", R"({"using_utf_8_status":2})", "", {{"UsingUTF8FileSystem", "No"}}},
    {"utf-8 0 writes Yes over No", R"({"using_utf_8_status":0})", "UsingUTF8FileSystem No\n", {}},
    {"utf-8 3 writes Yes over No", R"({"using_utf_8_status":3})", "UsingUTF8FileSystem No\n", {}},
    {"connection limits in full 64 bits",
     R"({"max_connection":18446744073709551615,"max_connection_per_ip":4294967296})", "",
     {{"MaxConnection", "18446744073709551615"}, {"MaxConnectionPerIP", "4294967296"}}},
    {"range start 0 keeps the default range", R"({"port_range_st":0,"port_range_en":60000})",
     "PassiveModePortRange 1-2\n", {}},
    {"range end 0 keeps the default range", R"({"port_range_st":60000})", "", {}},
    {"range start above end written as it is", R"({"port_range_st":60000,"port_range_en":50000})",
     "", {{"PassiveModePortRange", "60000-50000"}}},
    {"nulls and unknown keys are ignored",
     R"({"ftp_port":null,"comment":"x","nested":{"a":[1,-2.5]},"max_connection":null})", "", {}},
    {"the last of duplicate keys wins", R"({"ftp_port":1,"ftp_port":2})", "", {{"Port", "2"}}},
    {"unused fields decode without effect", R"({"status":255,"sftp_status":0,"sftp_port":22})",
     "", {}},
    {"en_log_status 3 skips the switch", R"({"en_log_status":3,"ftp_port":990})", "",
     {{"Port", "990"}}},
};

TEST_F(FtpCfgTest, SettingsTable) {
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    sb.Stub("systemctl");
    // The stub fails as well as records, so a run that wrongly reached sed would also end with a
    // nonzero status.
    sb.Stub("sed", "exit 1");  // none of these runs may switch logging
    sb.WriteEtc(kSettings, c.json);
    sb.WriteEtc(kConf, c.conf);
    auto r = sb.Run(kProgram);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto want = kDefaults;
    for (const auto& [k, v] : c.changed) want[k] = v;
    EXPECT_EQ(FirstValues(sb.Etc(kConf)), want);
    EXPECT_TRUE(sb.Calls("sed").empty());
    EXPECT_TRUE(sb.Calls("systemctl").empty());
  }
}

TEST_F(FtpCfgTest, CertificateLinesKeptButNeverAdded) {
  sb_.WriteEtc(kSettings, "{}");
  sb_.WriteEtc(kConf, "SSLCertFile /a.crt\nPort 1\nPort 2\n");
  ASSERT_EQ(sb_.Run(kProgram).status, 0);
  std::string text = sb_.ReadEtc(kConf);
  // Port takes the default 21 on its first line and the second stays at 2. Only the beginning is
  // compared, because the seventeen other managed keys are missing from this file and are added
  // after these lines.
  EXPECT_TRUE(text.starts_with("SSLCertFile /a.crt\nPort 21\nPort 2\n")) << text;
  EXPECT_EQ(text.find("SSLKeyFile"), std::string::npos);
}

// Settings that end the run before anything is written.
struct FatalCase {
  const char* name;
  std::optional<std::string> json;  // nullopt: no document
  // The message without its timestamp, which changes from run to run; IsFatalLine does the
  // matching.
  std::string want;
};

// Number rows sit just outside a type or break its spelling: 256 is one above 8 bits and
// 18446744073709551616 one above 64 bits, while 21.0 and 1e2 are refused although their values are
// whole. A field the program never uses, such as status, is still type-checked.
const FatalCase kFatalCases[] = {
    {"missing document", std::nullopt,
     "open /etc/xol/config/ftp.json: no such file or directory"},
    {"port above 16 bits", R"({"ftp_port":70000})",
     "json: field \"ftp_port\": want an unsigned 16-bit integer"},
    {"negative port", R"({"ftp_port":-1})",
     "json: field \"ftp_port\": want an unsigned 16-bit integer"},
    {"port as a string", R"({"ftp_port":"21"})",
     "json: field \"ftp_port\": want an unsigned 16-bit integer"},
    {"port with a fraction", R"({"ftp_port":21.0})",
     "json: field \"ftp_port\": want an unsigned 16-bit integer"},
    {"port with an exponent", R"({"ftp_port":1e2})",
     "json: field \"ftp_port\": want an unsigned 16-bit integer"},
    {"8-bit switch at 256", R"({"en_log_status":256})",
     "json: field \"en_log_status\": want an unsigned 8-bit integer"},
    {"unused field mistyped", R"({"status":true})",
     "json: field \"status\": want an unsigned 8-bit integer"},
    {"64-bit count too large", R"({"max_connection":18446744073709551616})",
     "json: field \"max_connection\": want an unsigned 64-bit integer"},
    {"top level not an object", "[1]", "json: settings document is not an object"},
};

TEST_F(FtpCfgTest, FatalSettings) {
  for (const FatalCase& c : kFatalCases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    sb.Stub("systemctl");
    if (c.json) sb.WriteEtc(kSettings, *c.json);
    // 2121 is not the default port, so a run that went on to write would change the file and be
    // caught by the snapshot.
    sb.WriteEtc(kConf, "Port 2121\n");
    testing::FileSnapshot conf(sb.Etc(kConf));
    auto r = sb.Run(kProgram);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(IsFatalLine(r.err, c.want)) << r.err;
    EXPECT_TRUE(conf.Unchanged());
    // Settings are loaded before SwitchLogging is called, so a refused document must not reach the
    // logger.
    EXPECT_TRUE(sb.Calls("systemctl").empty());
  }
}

TEST_F(FtpCfgTest, MalformedDocumentsAreSyntaxErrors) {
  // In order: no text at all, an unclosed object, text after the object, a trailing comma and a
  // cut-off literal. A well-formed document of the wrong shape, such as [1], gets a different
  // message and belongs in kFatalCases.
  for (const char* json : {"", "{", "{} x", "{\"ftp_port\":21,}", "nul"}) {
    SCOPED_TRACE(json);
    Sandbox sb;
    sb.WriteEtc(kSettings, json);
    sb.WriteEtc(kConf, "Port 2121\n");
    testing::FileSnapshot conf(sb.Etc(kConf));
    auto r = sb.Run(kProgram);
    EXPECT_EQ(r.status, 1);
    // Matches the message's beginning only, so the detail after it may differ per document; the
    // newline count below still holds the output to a single line.
    EXPECT_TRUE(r.err.find(" json: syntax error") != std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_TRUE(conf.Unchanged());
  }
}

TEST_F(FtpCfgTest, UnwritableOrUnreadablePaths) {
  {
    SCOPED_TRACE("document is a directory");
    Sandbox sb;
    // A directory can be opened for reading and fails only at the read, hence "read" and not
    // "open" in the expected message.
    sb.MakeEtcDir(kSettings);
    auto r = sb.Run(kProgram);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(IsFatalLine(r.err, "read /etc/xol/config/ftp.json: is a directory")) << r.err;
  }
  {
    SCOPED_TRACE("configuration is a directory");
    Sandbox sb;
    sb.WriteEtc(kSettings, "{}");
    sb.MakeEtcDir(kConf);
    auto r = sb.Run(kProgram);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(IsFatalLine(r.err, "WriteConfig1: it's not a file")) << r.err;
  }
  {
    SCOPED_TRACE("configuration directory missing");
    Sandbox sb;
    sb.WriteEtc(kSettings, "{}");
    // The replacement is first written to a .config_tmp file beside the target, so that is the
    // name a missing directory is reported under.
    auto r = sb.Run(kProgram);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(IsFatalLine(
        r.err, "open /etc/smbftpd/smbftpd.conf.config_tmp: no such file or directory"))
        << r.err;
  }
  {
    SCOPED_TRACE("document unreadable by the running user");
    Sandbox sb;
    sb.WriteEtc(kSettings, "{}", 0600);
    // Root ignores permission bits, so mode 0600 has an effect only when the program runs as
    // another user.
    auto r = sb.Run(kProgram, {.as_nobody = true});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(IsFatalLine(r.err, "open /etc/xol/config/ftp.json: permission denied")) << r.err;
  }
}

// The test process holds the replacement's lock (the sandbox's /etc is this
// scratch directory, so it is the same file).
TEST_F(FtpCfgTest, LockConflictLeavesTheConfiguration) {
  sb_.WriteEtc(kSettings, "{}");
  sb_.WriteEtc(kConf, "Port 2121\n");
  testing::FileSnapshot conf(sb_.Etc(kConf));
  // Must be the very name the program uses for its temporary file; with another name there would
  // be no conflict and the run would succeed.
  std::string tmp = sb_.Etc(kConf) + ".config_tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The descriptor has to stay open until the run is over, since closing it releases the lock. The
  // program does not wait for the lock but fails at once, so the test cannot hang on it.
  ASSERT_TRUE(fdLock(fd).has_value());
  auto r = sb_.Run(kProgram);
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(IsFatalLine(r.err, "lock file fd failed, resource temporarily unavailable"))
      << r.err;
  EXPECT_TRUE(conf.Unchanged());
}

// The log switch: the rule file before and after, and whether the logger
// was restarted and the run went on to write the configuration.
struct SwitchCase {
  const char* name;
  // The en_log_status value: 1 is on, 2 is off, and others skip the switch.
  int status;
  std::optional<std::string> rules;  // nullopt: no rule file
  // Compared only when rules is set; with no rule file the test checks that none was created.
  std::string want_rules;
  // Whether a restart was attempted, not whether it worked: the rows with a failing systemctl set
  // this to true and want_ok to false.
  bool want_restart;
  bool want_ok;
  std::string systemctl;  // the stub's body
  // "exit 1" doubles as a marker: LogSwitchTable then also requires that sed was never called. A
  // row in which sed is meant to run and fail needs another status, as "exit 4" has.
  std::string sed_stub;   // "" = the real sed
};

// The last line names another program and is indented: the switch edits it too, because it goes by
// the word stop and not by the program name.
const char kActive[] =
    "# module rules\n"
    ":programname, isequal, \"smbftpd\" /var/log/ftp.log\n"
    ":programname, isequal, \"smbftpd\" stop\n"
    "  :programname, isequal, \"other\" stop\n";
// The # goes in the first column, ahead of any indentation, so that switching off can restore
// kActive exactly.
const char kCommented[] =
    "# module rules\n"
    ":programname, isequal, \"smbftpd\" /var/log/ftp.log\n"
    "#:programname, isequal, \"smbftpd\" stop\n"
    "#  :programname, isequal, \"other\" stop\n";

// On edits nothing when the stop lines are all commented, but otherwise puts a # before each of
// them, so "#b stop" becomes "##b stop" next to an active "a stop". Off takes one # from the first
// column, so "##a stop" becomes "#a stop" and "   # a stop" is left as it is. Lines without a
// lower-case stop are not touched. A failed restart does not undo the edit.
const SwitchCase kSwitchCases[] = {
    {"on: every stop line gains one #", 1, kActive, kCommented, true, true, "exit 0", ""},
    // The logger restarts only when its rules change.
    {"on when already commented: no edit, no restart", 1, kCommented, kCommented, false,
     true, "exit 0", ""},
    {"on with a later line commented: it gets two", 1,
     "a stop\n#b stop\n", "#a stop\n##b stop\n", true, true, "exit 0", ""},
    {"on with no stop line: nothing changes, no restart", 1, "a\nb\n", "a\nb\n", false, true,
     "exit 0", ""},
    {"on with an empty rule file", 1, "", "", false, true, "exit 0", ""},
    {"off: one # removed from each stop line", 2, kCommented, kActive, true, true, "exit 0", ""},
    {"off removes only one of two", 2, "##a stop\nb\n", "#a stop\nb\n", true, true, "exit 0", ""},
    {"off when active: no edit, no restart", 2, kActive, kActive, false, true, "exit 0", ""},
    {"off with an indented #: counts as commented, but keeps it", 2,
     "   # a stop\n#b stop\n#c\n", "   # a stop\nb stop\n#c\n", true, true, "exit 0", ""},
    {"off with no stop line", 2, "#a\n", "#a\n", false, true, "exit 0", ""},
    {"stop is case sensitive", 1, "a STOP\n", "a STOP\n", false, true, "exit 0", ""},
    {"status 0: no switch, even with no rule file", 0, std::nullopt, "", false, true, "exit 0",
     "exit 1"},
    {"status 3: no switch", 3, kActive, kActive, false, true, "exit 0", "exit 1"},
    {"status 255: no switch", 255, kActive, kActive, false, true, "exit 0", "exit 1"},
    {"rule file missing", 1, std::nullopt, "", false, false, "exit 0", ""},
    {"logger restart fails: the edit stays", 1, kActive, kCommented, true, false, "exit 1", ""},
    {"logger restart killed", 2, kCommented, kActive, true, false, "kill -9 $$", ""},
    {"sed fails", 2, kCommented, kCommented, false, false, "exit 0", "exit 4"},
};

TEST_F(FtpCfgTest, LogSwitchTable) {
  for (const SwitchCase& c : kSwitchCases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    // The body decides how the restart ends; "kill -9 $$" makes the stub's shell kill itself, so
    // the program sees a death by signal and not an exit status.
    sb.Stub("systemctl", c.systemctl);
    if (!c.sed_stub.empty()) sb.Stub("sed", c.sed_stub);
    sb.WriteEtc(kSettings, R"({"en_log_status":)" + std::to_string(c.status) + "}");
    if (c.rules) sb.WriteEtc(kRules, *c.rules);
    sb.WriteEtc(kConf, "Port 2121\n");
    testing::FileSnapshot conf(sb.Etc(kConf));
    auto r = sb.Run(kProgram);
    if (c.want_ok) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      // The defaults in place of port 2121 show that the run went on past the switch to the merge.
      EXPECT_EQ(FirstValues(sb.Etc(kConf)), kDefaults);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(IsFatalLine(r.err, kSwitchFailed)) << r.err;
      // The switch comes before the write in Run, so its failure must leave the configuration as
      // it was.
      EXPECT_TRUE(conf.Unchanged());
    }
    if (c.rules) {
      EXPECT_EQ(sb.ReadEtc(kRules), c.want_rules);
    } else {
      EXPECT_FALSE(testing::PathExists(sb.Etc(kRules)));
    }
    // Comparing the whole list also catches a second restart or a different systemctl command.
    EXPECT_EQ(sb.Calls("systemctl"),
              c.want_restart ? std::vector<std::string>{kRestart} : std::vector<std::string>{});
    if (c.sed_stub == "exit 1") {
      EXPECT_TRUE(sb.Calls("sed").empty());
    }
  }
}

TEST_F(FtpCfgTest, UnreadableRuleFileFailsBeforeTheConfigurationIsTouched) {
  {
    SCOPED_TRACE("rule file is a directory");
    Sandbox sb;
    sb.Stub("systemctl");
    sb.WriteEtc(kSettings, R"({"en_log_status":1})");
    sb.MakeEtcDir(kRules);
    sb.WriteEtc(kConf, "Port 2121\n");
    testing::FileSnapshot conf(sb.Etc(kConf));
    auto r = sb.Run(kProgram);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(IsFatalLine(r.err, kSwitchFailed)) << r.err;
    EXPECT_TRUE(conf.Unchanged());
    EXPECT_TRUE(sb.Calls("systemctl").empty());
  }
  {
    SCOPED_TRACE("rule file unreadable by the running user");
    Sandbox sb;
    sb.Stub("systemctl");
    sb.WriteEtc(kSettings, R"({"en_log_status":1})");
    sb.WriteEtc(kRules, kActive, 0600);
    // Mode 0666 keeps the configuration file itself writable for the unprivileged user, so its own
    // mode is not what leaves it unchanged.
    sb.WriteEtc(kConf, "Port 2121\n", 0666);
    testing::FileSnapshot conf(sb.Etc(kConf));
    auto r = sb.Run(kProgram, {.as_nobody = true});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(IsFatalLine(r.err, kSwitchFailed)) << r.err;
    EXPECT_TRUE(conf.Unchanged());
    // The edit must not have happened either; the test reads the file with its own rights, not
    // those of the user the program ran as.
    EXPECT_EQ(sb.ReadEtc(kRules), kActive);
    EXPECT_TRUE(sb.Calls("systemctl").empty());
  }
}

// Uses no fixture because it needs no namespaces, so it still runs where the sandboxed tests are
// skipped.
TEST(FtpSettings, EveryKeyRefusesAWrongType) {
  // Goes through the same LoadFtpConf as the program; a new settings field also needs its key in
  // kFtpDocumentKeys to be covered here.
  testing::ExpectWrongTypesRefused(testing::kFtpDocumentKeys,
                                   testing::LoadedBy(&fileservice::LoadFtpConf));
}

}  // namespace
}  // namespace zeq
