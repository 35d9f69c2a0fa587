// zeq_sftp_cfg run as built in the Sandbox, and the SSH daemon judging the
// configuration it rewrites.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <regex>

#include "testing/sandbox.h"
#include "testing/settings_keys.h"

namespace zeq {
namespace {

using testing::IsFatalLine;
using testing::Sandbox;

// Plants a settings document and a daemon configuration in a fresh Sandbox, runs the built program
// there, and compares exit status, output, file text and permission bits. Tables drive the
// successful and the refused documents, while separate tests cover links, file permissions and
// runs that must change nothing. One test also asks the installed SSH daemon to judge the file
// before and after the rewrite. The last test turns whole program runs into a loader function, so
// that a shared helper can try wrong types on the documented keys.
constexpr char kProgram[] = "zeq_sftp_cfg";
// This and kConf are relative to the sandbox's /etc. The program's messages show them with /etc/
// in front, while sb.Etc gives the path by which the test itself reaches the file.
constexpr char kSettings[] = "xol/config/ftp.json";
constexpr char kConf[] = "ssh/sftpd_config";
constexpr char kSshd[] = "/usr/sbin/sshd";

class SftpCfgTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests of this fixture need no
  // check of their own.
  void SetUp() override {
    if (!testing::CanUseNamespaces()) GTEST_SKIP() << "needs root for mount namespaces";
  }
};

// Runs that succeed: the document, the configuration before and after
// (nullopt: no file).
struct PortCase {
  const char* name;
  // The optional fields let a row leave a file out: an empty before means that the program has to
  // create the configuration.
  std::optional<std::string> json;
  std::optional<std::string> before;
  std::optional<std::string> after;
};

// The ports include both ends of the usable range, 1 and 65535. The added-at-the-end row starts
// without a final line feed and with doubled blanks, and the result has neither. In the last row
// max_connection is 2^64 - 1, the largest unsigned 64-bit value, which must decode even though it
// is not used.
const PortCase kPortCases[] = {
    {"first Port line takes the port, the second keeps its own", R"({"sftp_port":2222})",
     "# sftp\nPort 22\nSubsystem sftp internal-sftp\nPort 23\n",
     "# sftp\nPort 2222\nSubsystem sftp internal-sftp\nPort 23\n"},
    {"no Port line: one added at the end", R"({"sftp_port":2222})",
     "ListenAddress 0.0.0.0\n  UsePAM  yes", "ListenAddress 0.0.0.0\nUsePAM yes\nPort 2222\n"},
    {"no configuration: created with the one line", R"({"sftp_port":65535})", std::nullopt,
     "Port 65535\n"},
    {"a tab separates the keyword as the daemon reads it", R"({"sftp_port":2222})",
     "Port\t22\n", "Port 2222\n"},
    {"no Port line: added before the first Match block", R"({"sftp_port":2222})",
     "UsePAM yes\nMatch Group sftp\n  ForceCommand internal-sftp\n",
     "UsePAM yes\nPort 2222\nMatch Group sftp\nForceCommand internal-sftp\n"},
    {"other fields are decoded and ignored",
     R"({"ftp_port":21,"status":1,"max_connection":18446744073709551615,"sftp_port":1,"x":"y"})",
     "Port 22\n", "Port 1\n"},
};

TEST_F(SftpCfgTest, PortTable) {
  for (const PortCase& c : kPortCases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    if (c.json) sb.WriteEtc(kSettings, *c.json);
    if (c.before) {
      sb.WriteEtc(kConf, *c.before, 0600);
    } else {
      // The directory is made even without a configuration, so that the program has a place to
      // create the file in.
      sb.MakeEtcDir("ssh");
    }
    auto r = sb.Run(kProgram);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    // Stops the test before the next line reads an empty optional.
    ASSERT_TRUE(c.after.has_value());
    EXPECT_EQ(sb.ReadEtc(kConf), *c.after);
    // An existing file keeps its bits; a new one gets 0644.
    EXPECT_EQ(testing::ModeOf(sb.Etc(kConf)), c.before ? 0600u : 0644u);
  }
}

// Appliances keep /etc files on persistent storage through links: the link
// stays and the file it names takes the port, keeping its bits.
TEST_F(SftpCfgTest, LinkedConfigurationStaysALink) {
  Sandbox sb;
  sb.WriteEtc(kSettings, R"({"sftp_port":2222})");
  // 0640 differs from the 0644 of a newly created file, so the mode check below would notice a
  // target that was replaced without taking over its bits.
  sb.WriteEtc("persist/sftpd_config", "# kept\nPort 22\n", 0640);
  sb.MakeEtcDir("ssh");
  // The absolute target is meant for the program, which sees the sandbox's /etc as /etc. From the
  // test's side the same link would lead to the host's /etc, so the checks below use lstat on the
  // link and read the target by its own path.
  ASSERT_EQ(::symlink("/etc/persist/sftpd_config", sb.Etc(kConf).c_str()), 0);
  auto r = sb.Run(kProgram);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(::lstat(sb.Etc(kConf).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(sb.ReadEtc("persist/sftpd_config"), "# kept\nPort 2222\n");
  EXPECT_EQ(testing::ModeOf(sb.Etc("persist/sftpd_config")), 0640u);
  // A temporary file beside the link must not be left over either.
  EXPECT_FALSE(testing::PathExists(sb.Etc(kConf) + ".config_tmp"));
}

// Documents that leave the configuration alone (bytes and modification
// time), with exit status 0 and no output.
TEST_F(SftpCfgTest, NothingToDo) {
  // A missing document, a missing key, zero and null all mean that no port is set. The last row
  // also shows that ftp_port alone changes nothing.
  const std::optional<std::string> docs[] = {std::nullopt, "{}", R"({"sftp_port":0})",
                                             R"({"sftp_port":null,"ftp_port":2121})"};
  for (const auto& json : docs) {
    SCOPED_TRACE(json.value_or("no document"));
    Sandbox sb;
    if (json) sb.WriteEtc(kSettings, *json);
    sb.WriteEtc(kConf, "Port 22\n");
    // The snapshot has to come after the file is written and before the run, since it is the state
    // that Unchanged compares with.
    testing::FileSnapshot conf(sb.Etc(kConf));
    auto r = sb.Run(kProgram);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(conf.Unchanged());
    EXPECT_FALSE(testing::PathExists(sb.Etc(kConf) + ".config_tmp"));
  }
}

// Not even the ssh directory may appear, so the check is on the directory and not on the file.
TEST_F(SftpCfgTest, NoDocumentAndNoConfigurationCreatesNothing) {
  Sandbox sb;
  auto r = sb.Run(kProgram);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_FALSE(testing::PathExists(sb.Etc("ssh")));
}

struct FatalCase {
  const char* name;
  std::string json;
  std::string want;
};

// The limits are those of the field types: 70000 is above 65535 and 256 is above 255. Fields that
// the program does not use are still decoded, so a bad ftp_port is fatal even beside a good
// sftp_port.
const FatalCase kFatalCases[] = {
    {"sftp port above 16 bits", R"({"sftp_port":70000})",
     "json: field \"sftp_port\": want an unsigned 16-bit integer"},
    {"an ignored field out of range", R"({"ftp_port":70000,"sftp_port":2222})",
     "json: field \"ftp_port\": want an unsigned 16-bit integer"},
    {"sftp port as a string", R"({"sftp_port":"2222"})",
     "json: field \"sftp_port\": want an unsigned 16-bit integer"},
    {"negative", R"({"sftp_port":-22})",
     "json: field \"sftp_port\": want an unsigned 16-bit integer"},
    {"8-bit status too large", R"({"sftp_status":256,"sftp_port":2222})",
     "json: field \"sftp_status\": want an unsigned 8-bit integer"},
    {"not an object", R"("sftp_port")", "json: settings document is not an object"},
};

TEST_F(SftpCfgTest, FatalDocuments) {
  for (const FatalCase& c : kFatalCases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    sb.WriteEtc(kSettings, c.json);
    sb.WriteEtc(kConf, "Port 22\n");
    testing::FileSnapshot conf(sb.Etc(kConf));
    auto r = sb.Run(kProgram);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(IsFatalLine(r.err, c.want)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(conf.Unchanged());
  }
  // An empty document, a truncated one and two values in a row are syntax errors. No configuration
  // is planted, as only the message matters here.
  for (const char* json : {"", "{\"sftp_port\":2222", "{} {}"}) {
    Sandbox sb;
    sb.WriteEtc(kSettings, json);
    auto r = sb.Run(kProgram);
    EXPECT_EQ(r.status, 1);
    // The two digit groups and their blanks are the 20-character time stamp. regex_match must
    // cover the whole output and the dot does not match a line feed, so standard error holds
    // exactly one line.
    EXPECT_TRUE(std::regex_match(r.err, std::regex("[0-9/]{10} [0-9:]{8} json: syntax error.*\n")))
        << r.err;
  }
}

TEST_F(SftpCfgTest, UnreadableDocumentAndUnwritableConfiguration) {
  {
    SCOPED_TRACE("document is a directory");
    Sandbox sb;
    // Opening a directory for reading succeeds on Linux and only the read fails, which is why the
    // message says read and not open.
    sb.MakeEtcDir(kSettings);
    auto r = sb.Run(kProgram);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(IsFatalLine(r.err, "read /etc/xol/config/ftp.json: is a directory")) << r.err;
  }
  {
    SCOPED_TRACE("document unreadable by the running user");
    Sandbox sb;
    // Mode 0600 shuts out the unprivileged user of the run, so this time the open itself fails.
    sb.WriteEtc(kSettings, R"({"sftp_port":2222})", 0600);
    auto r = sb.Run(kProgram, {.as_nobody = true});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(IsFatalLine(r.err, "open /etc/xol/config/ftp.json: permission denied")) << r.err;
  }
  {
    SCOPED_TRACE("configuration is a directory");
    Sandbox sb;
    sb.WriteEtc(kSettings, R"({"sftp_port":2222})");
    sb.MakeEtcDir(kConf);
    auto r = sb.Run(kProgram);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(IsFatalLine(r.err, "WriteConfig1: it's not a file")) << r.err;
  }
  {
    SCOPED_TRACE("configuration directory not writable by the running user");
    Sandbox sb;
    sb.WriteEtc(kSettings, R"({"sftp_port":2222})");
    // The file itself is writable by everyone, yet the run fails: the new text goes to a temporary
    // file in the same directory first, and that directory is closed to this user.
    sb.WriteEtc(kConf, "Port 22\n", 0666);
    testing::FileSnapshot conf(sb.Etc(kConf));
    auto r = sb.Run(kProgram, {.as_nobody = true});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        IsFatalLine(r.err, "open /etc/ssh/sftpd_config.config_tmp: permission denied"))
        << r.err;
    EXPECT_TRUE(conf.Unchanged());
  }
}

// Distribution-default-shaped configurations ending in a chroot SFTP Match
// block. HOSTKEY stands for the generated host key's path.
struct DaemonCase {
  const char* name;
  // The text is pasted in front of the next directive, so it must end with a line feed.
  const char* port_lines;  // what the file says about the port, above the rest
  // Rows that give only two values get the plain spelling.
  const char* match = "Match";  // how the first Match line is spelt
};

// Tail replaces the first "Match" it finds, so no line above the first Match block may contain
// that word. The file ends inside a Match block, where sshd does not allow Port, so a port line
// appended at the end would be refused.
constexpr char kDaemonTail[] =
    "# Authentication:\n"
    "PermitRootLogin no\n"
    "  PasswordAuthentication   yes\n"
    "KbdInteractiveAuthentication no\n"
    "UsePAM yes\n"
    "AllowTcpForwarding no\n"
    "X11Forwarding no\n"
    "PrintMotd no\n"
    "AcceptEnv LANG LC_*\n"
    "\n"
    "# override default of no subsystems\n"
    "Subsystem\tsftp\tinternal-sftp\n"
    "\n"
    "# Example of overriding settings on a per-user basis\n"
    "Match Group sftponly\n"
    "\tChrootDirectory %h\n"
    "\tForceCommand internal-sftp\n"
    "\tAllowTcpForwarding no\n"
    "Match User backup\n"
    "\tPermitTTY no\n";

// The rows that hold only #Port 22 have no active Port line, so the daemon uses its default and
// the program has to add a line ahead of the first Match. The quoted Match row checks that this
// place is found in that spelling too.
const DaemonCase kDaemonCases[] = {
    {"Port line in lower case", "port 22\n"},
    {"tab separator", "Port\t22\n"},
    {"= separator", "Port = 22\n"},
    {"commented default only", "#Port 22\n"},
    {"quoted keyword", "\"Port\" 22\n"},
    {"carriage return after the keyword", "Port\r22\n"},
    {"= before the keyword", "=Port 22\n"},
    {"quoted Match keyword", "#Port 22\n", "\"Match\""},
};

std::string Tail(std::string_view match) {
  std::string tail = kDaemonTail;
  // 5 is the length of Match. Only the first Match line is respelt; the one for the user backup
  // stays as it is.
  tail.replace(tail.find("Match"), 5, match);
  return tail;
}

// The daemon judges the file before and after: "sshd -t" accepts both, and
// "sshd -T" reports the new port as the only one.
TEST_F(SftpCfgTest, SshDaemonAcceptsTheRewrittenConfiguration) {
  if (::access(kSshd, X_OK) != 0) GTEST_SKIP() << kSshd << " is not installed";
  // The privilege-separation directory the daemon insists on.
  ::mkdir("/run/sshd", 0755);
  for (const DaemonCase& c : kDaemonCases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    // sshd -t also checks the host keys, so the configuration needs a real key. Its path comes
    // from sb.Etc, like the configuration path given to the daemon below.
    std::string key = sb.Etc("ssh/ssh_host_ed25519_key");
    sb.MakeEtcDir("ssh");
    auto keygen =
        testing::RunArgv({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    sb.WriteEtc(kConf,
                "# This is the sshd server system-wide configuration file.\n"
                "\n" + std::string(c.port_lines) +
                    "AddressFamily any\n"
                    "ListenAddress 127.0.0.1\n"
                    "HostKey " + key + "\n"
                    "\n" + Tail(c.match),
                0644);
    // Shows that this daemon accepts the row's spelling to begin with, so that a rejection after
    // the run can be blamed on the rewrite.
    auto test_before = testing::RunArgv({kSshd, "-t", "-f", sb.Etc(kConf)});
    ASSERT_EQ(test_before.status, 0) << test_before.err;

    sb.WriteEtc(kSettings, R"({"sftp_port":2222,"ftp_port":21})");
    auto r = sb.Run(kProgram);
    ASSERT_EQ(r.status, 0) << r.err;

    auto test = testing::RunArgv({kSshd, "-t", "-f", sb.Etc(kConf)});
    EXPECT_EQ(test.status, 0) << test.err << sb.ReadEtc(kConf);
    auto dump = testing::RunArgv({kSshd, "-T", "-f", sb.Etc(kConf)});
    ASSERT_EQ(dump.status, 0) << dump.err;
    // The added line feed lets a search for a whole line match the first line of the dump too. The
    // line feed at the end of each pattern keeps port 22 from matching port 2222.
    std::string lines = "\n" + dump.out;
    EXPECT_NE(lines.find("\nport 2222\n"), std::string::npos) << dump.out;
    EXPECT_EQ(lines.find("\nport 22\n"), std::string::npos) << dump.out;
    // ListenAddress names no port in the file, so the daemon fills in the one from the Port line.
    EXPECT_NE(lines.find("\nlistenaddress 127.0.0.1:2222\n"), std::string::npos);
    EXPECT_NE(lines.find("\nsubsystem sftp internal-sftp\n"), std::string::npos);
  }
}


// The text of the program's fatal line for the document, or nullopt when
// the run succeeded; either way the configuration stays as it was.
std::optional<std::string> FatalTextFor(const std::string& json) {
  Sandbox sb;
  sb.WriteEtc(kSettings, json);
  sb.WriteEtc(kConf, "Port 22\n");
  auto r = sb.Run(kProgram);
  EXPECT_EQ(sb.ReadEtc(kConf), "Port 22\n");
  // A status other than 1 has to be 0, so a crash or a usage error is not mistaken for an accepted
  // document.
  if (r.status != 1) {
    EXPECT_EQ(r.status, 0) << r.err;
    return std::nullopt;
  }
  // After the time stamp, without the line feed.
  constexpr size_t kStamp = sizeof("YYYY/MM/DD hh:mm:ss ") - 1;
  // The stamp is 20 characters long, so a line of 30 yields 9 characters of text once the line
  // feed is dropped. The size test keeps the subtraction from wrapping around on short output,
  // which is returned whole.
  std::string text = r.err.size() > kStamp ? r.err.substr(kStamp, r.err.size() - kStamp - 1)
                                           : r.err;
  // The text was cut from this very output, so what is tested here is the form of the line around
  // it.
  EXPECT_TRUE(IsFatalLine(r.err, text)) << r.err;
  return text;
}

// The program's own copy of the ftp.json record against the documented
// keys; the copy lives in the program alone, so each document goes through
// a run.
TEST_F(SftpCfgTest, EveryKeyRefusesAWrongType) {
  // FatalTextFor stands in for a loader: it gives the error text for a refused document and
  // nullopt for an accepted one.
  testing::ExpectWrongTypesRefused(testing::kFtpDocumentKeys, FatalTextFor,
                                   testing::WrongValues::kOne);
}

}  // namespace
}  // namespace zeq
