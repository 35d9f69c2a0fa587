// The built zeq_samba_cfg, run unchanged in the namespace sandbox on a
// realistic extension file; testparm judges what it writes. The settings
// record's decoding is tested directly.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fileservice/fileservice.h"
#include "testing/sandbox.h"
#include "testing/settings_keys.h"
#include "zeq_cfg/zeq_samba_cfg/customize.h"

namespace zeq {
namespace {

using testing::IsFatalLine;
using testing::RunResult;
using testing::Sandbox;

constexpr std::string_view kProgram = "zeq_samba_cfg";
constexpr std::string_view kSettings = "xol/config/smb.json";
constexpr std::string_view kExtend = "samba/smb-extend.conf";
constexpr std::string_view kCustomize = "samba/smb-customize.conf";

// An extension file as an administrator leaves it: a header, comments,
// indentation, a value holding "=", repeated keys, blanks around "=".
constexpr std::string_view kExtendFile =
    "[global]\n"
    "# Options merged by the appliance; edit with care.\n"
    "   workgroup = OLDGROUP\n"
    "server string = Storage %h\n"
    "socket options = TCP_NODELAY SO_RCVBUF=8192 SO_SNDBUF=8192\n"
    "\n"
    "# Auditing\n"
    "vfs objects = full_audit catia\n"
    "full_audit:prefix = %u|%I\n"
    "full_audit:syslog = true\n"
    "log level = 1\n"
    "log level = 2\n"
    "smb encrypt = desired\n"
    "follow symlinks = yes\n"
    "veto files = /.DS_Store/Thumbs.db/\n"
    "smb encrypt=auto\n"
    "load printers = no\n";

// The extension file as the program writes it back when no row changes a
// line: trimmed, "=" without blanks, each key's last value on its first line.
constexpr std::string_view kExtendFileRewritten =
    "[global]\n"
    "# Options merged by the appliance; edit with care.\n"
    "workgroup=\n"
    "server string=Storage %h\n"
    "socket options=TCP_NODELAY SO_RCVBUF=8192 SO_SNDBUF=8192\n"
    "\n"
    "# Auditing\n"
    "vfs objects=full_audit catia\n"
    "full_audit:prefix=%u|%I\n"
    "full_audit:syslog=false\n"
    "log level=2\n"
    "log level=2\n"
    "smb encrypt=auto\n"
    "follow symlinks=yes\n"
    "veto files=/.DS_Store/Thumbs.db/\n"
    "smb encrypt=auto\n"
    "load printers=no\n"
    "wins server=\n";

using Options = std::map<std::string, std::string>;

// Reads "key=value" lines: the key up to the first "=", the value after it.
// Independent of the kit's reader on purpose. Two views of one file:
//  - Set: the value on each key's first line, blanks kept; the program
//    sets a key there.
//  - Meant: blanks around keys and values dropped and each key's last line
//    winning, as Samba reads a file an administrator wrote.
enum class View { kSet, kMeant };

std::string Trim(const std::string& s) {
  size_t start = s.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  return s.substr(start, s.find_last_not_of(" \t") - start + 1);
}

Options ReadOptions(const std::string& text, View view = View::kSet) {
  Options options;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) continue;
    if (view == View::kSet) {
      options.try_emplace(line.substr(0, eq), line.substr(eq + 1));
    } else {
      options[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
    }
  }
  return options;
}

class SambaCfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::CanUseNamespaces()) GTEST_SKIP() << "needs root for namespaces";
  }

  RunResult RunWith(std::string_view settings, std::string_view extend = kExtendFile,
                    Sandbox::Options options = {}) {
    box_.WriteEtc(kSettings, settings);
    box_.WriteEtc(kExtend, extend);
    return box_.Run(kProgram, options);
  }

  std::string Extend() const { return box_.ReadEtc(kExtend); }

  Sandbox box_;
};

// ---------------------------------------------------------------------------
// The rows: each case is a document and what it must change in the options
// that the base file holds; kAbsent marks a key that must not be there.
// Everything not listed must keep its value.

const std::string kAbsent = "<absent>";

struct RowCase {
  std::string json;
  Options changes;
  std::string extend = std::string(kExtendFile);
};

// The options every run stores (rows 1 to 3), then the case's changes.
Options Expected(const RowCase& c) {
  Options want = ReadOptions(c.extend, View::kMeant);
  want["full_audit:syslog"] = "false";
  want["workgroup"] = "";
  want["wins server"] = "";
  for (const auto& [key, value] : c.changes) {
    if (value == kAbsent) {
      want.erase(key);
    } else {
      want[key] = value;
    }
  }
  return want;
}

// Rows that are plain yes/no switches: 1 "yes", 2 "no", anything else no
// change. Generated for each value rather than written out.
std::vector<RowCase> YesNoCases() {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"lanman_auth", "local master"},
      {"follow_symlinks", "follow symlinks"},
      {"vfs_objects_expand_msdfs", "msdfs root"},
      {"access_based_share_enum", "access based share enum"},
      {"reset_on_zero_vc", "reset on zero vc"},
      {"strict_allocate", "strict allocate"},
      {"ntlm_auth", "ntlm auth"},
      {"enhanced_browsing", "enhanced browsing"},
      {"durable_handles", "durable handles"},
      {"case_sensitive", "case sensitive"},
      {"server_multi_channel", "server multi channel support"},
  };
  std::vector<RowCase> cases;
  for (const auto& [field, key] : rows) {
    for (int value : {0, 1, 2, 3, 255}) {
      RowCase c{"{\"" + field + "\": " + std::to_string(value) + "}", {}};
      if (value == 1) c.changes[key] = "yes";
      if (value == 2) c.changes[key] = "no";
      if (value == 1 && field == "server_multi_channel") c.changes["aio read size"] = "1";
      cases.push_back(c);
    }
  }
  return cases;
}

const std::string kMappings =
    "0x003a:0x2236,0x003f:0x0294,0x002a:0x2217,0x003c:0x276e,0x003e:0x276f,0x0022:0x02ba,"
    "0x007c:0x2223,0x005c:0x29f9";
const std::string kNoVfs = "[global]\nload printers = no\n";
const std::string kTwice = "[global]\nvfs objects = dirsort catia dirsort catia\n";

std::vector<RowCase> RowCases() {
  std::vector<RowCase> cases = {
      {"{}", {}},
      {R"({"status": 1, "win_access_address": "10.0.0.0/8", "mac_access_address": "x"})", {}},
      {R"({"en_log": 1})", {{"full_audit:syslog", "true"}}},
      {R"({"en_log": 2})", {{"full_audit:syslog", "false"}}},
      {R"({"work_group": "STORAGE", "win_server_name": "10.1.2.3"})",
       {{"workgroup", "STORAGE"}, {"wins server", "10.1.2.3"}}},
      {R"({"work_group": "A\\B", "win_server_name": " ", "veto_files": "/a\\b/"})",
       {{"workgroup", "A\\B"}, {"wins server", " "}}},
      // Protocols.
      {R"({"max_protocol": 0, "min_protocol": 2})", {}},
      {R"({"max_protocol": 4, "min_protocol": 3})",
       {{"max protocol", "SMB3"}, {"min protocol", "SMB2_10"}}},
      {R"({"max_protocol": 2, "min_protocol": 3})", {{"max protocol", "SMB2"}}},
      {R"({"max_protocol": 1, "min_protocol": 1})",
       {{"max protocol", "NT1"}, {"min protocol", "NT1"}}},
      {R"({"max_protocol": 9})", {{"max protocol", ""}}},
      {R"({"max_protocol": 9, "min_protocol": 5})", {{"max protocol", ""}, {"min protocol", ""}}},
      {R"({"smb_ports": 445})", {{"smb ports", "445"}}},
      {R"({"smb_ports": 65535})", {{"smb ports", "65535"}}},
      // Encryption: 3 deletes every "smb encrypt" line before the read.
      {R"({"encrypt_passwords": 1})", {{"smb encrypt", "required"}}},
      {R"({"encrypt_passwords": 2})", {{"smb encrypt", "off"}}},
      {R"({"encrypt_passwords": 3})", {{"smb encrypt", kAbsent}}},
      {R"({"encrypt_passwords": 4})", {}},
      // Row 9: dirsort.
      {R"({"vfs_objects_dirsort": 1})", {{"vfs objects", "full_audit catia dirsort"}}},
      {R"({"vfs_objects_dirsort": 1})", {{"vfs objects", " dirsort"}}, kNoVfs},
      {R"({"vfs_objects_dirsort": 2})", {{"vfs objects", ""}}, kNoVfs},
      {R"({"vfs_objects_dirsort": 2})", {{"vfs objects", "full_audit catia"}}},
      {R"({"vfs_objects_dirsort": 2})", {{"vfs objects", " catia dirsort catia"}}, kTwice},
      {R"({"vfs_objects_dirsort": 3})", {}, kNoVfs},
      // Row 10: veto files.
      {R"({"veto_files_status": 1, "veto_files": "/*.tmp/.~lock*/"})",
       {{"veto files", "/*.tmp/.~lock*/"}}},
      {R"({"veto_files_status": 1, "veto_files": ""})", {}},
      {R"({"veto_files_status": 2, "veto_files": "/ignored/"})",
       {{"veto files", ""}, {"veto files back", "/.DS_Store/Thumbs.db/"}}},
      {R"({"veto_files_status": 2})", {{"veto files", ""}}, kNoVfs},
      {R"({"veto_files_status": 3, "veto_files": "/x/"})", {}},
      // Row 12: wide links follow this document's symlink switch only.
      {R"({"wide_links": 1, "follow_symlinks": 1})",
       {{"wide links", "yes"}, {"follow symlinks", "yes"}}},
      {R"({"wide_links": 1})", {{"wide links", "no"}}},
      {R"({"wide_links": 2, "follow_symlinks": 1})",
       {{"wide links", "no"}, {"follow symlinks", "yes"}}},
      {R"({"wide_links": 3, "follow_symlinks": 2})", {{"follow symlinks", "no"}}},
      // Row 15: catia, after row 9.
      {R"({"vfs_objects_catia": 1})",
       {{"catia:mappings", kMappings}, {"vfs objects", "full_audit catia"}}},
      {R"({"vfs_objects_catia": 1, "vfs_objects_dirsort": 1})",
       {{"catia:mappings", kMappings}, {"vfs objects", " dirsort catia"}},
       kNoVfs},
      {R"({"vfs_objects_catia": 2})", {{"catia:mappings", ""}, {"vfs objects", "full_audit "}}},
      {R"({"vfs_objects_catia": 2, "vfs_objects_dirsort": 2})",
       {{"catia:mappings", ""}, {"vfs objects", "  dirsort "}},
       kTwice},
      {R"({"vfs_objects_catia": 7})", {}},
      // Rows 17, 18, 21, 22.
      {R"({"log_level": 1})", {{"log level", "3"}}},
      {R"({"log_level": 2})", {{"log level", "0"}}},
      {R"({"log_level": 3})", {}},
      {R"({"directory_mask": 1})",
       {{"create mask", "0644"}, {"force create mode", "0644"},
        {"directory mask", "0755"}, {"force directory mode", "0755"}}},
      {R"({"directory_mask": 2})",
       {{"create mask", "0666"}, {"force create mode", "0666"},
        {"directory mask", "0777"}, {"force directory mode", "0777"}}},
      {R"({"directory_mask": 3})", {}},
      {R"({"server_multi_channel": 1, "aio_read_size": 2})",
       {{"server multi channel support", "yes"}, {"aio read size", "1"}}},
      {R"({"server_multi_channel": 2, "aio_read_size": 2})",
       {{"server multi channel support", "no"}, {"aio read size", "0"}}},
      {R"({"aio_read_size": 1})", {{"aio read size", "1"}}},
      {R"({"aio_read_size": 5})", {}},
      // Row 24: leases ride on oplocks.
      {R"({"oplocks": 1})", {{"oplocks", "yes"}, {"smb2 leases", "no"}}},
      {R"({"oplocks": 1, "smb_2_leases": 1})", {{"oplocks", "yes"}, {"smb2 leases", "yes"}}},
      {R"({"oplocks": 2, "smb_2_leases": 1})", {{"oplocks", "no"}, {"smb2 leases", "no"}}},
      {R"({"oplocks": 0, "smb_2_leases": 1})", {}},
      // Row 27 (the customized file itself is tested below).
      {R"({"is_customize_conf": 1})", {{"include", "/etc/samba/smb-customize.conf"}}},
      {R"({"is_customize_conf": 2, "customize_conf": ["a=b"]})", {{"include", ""}}},
      {R"({"is_customize_conf": 3, "customize_conf": ["a=b"]})", {}},
  };
  for (RowCase& c : YesNoCases()) cases.push_back(std::move(c));
  return cases;
}

TEST_F(SambaCfgTest, EachRowStoresWhatItsSettingsAskFor) {
  for (const RowCase& c : RowCases()) {
    SCOPED_TRACE(c.json + " on\n" + c.extend);
    Sandbox box;
    box.WriteEtc(kSettings, c.json);
    box.WriteEtc(kExtend, c.extend);
    RunResult run = box.Run(kProgram);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadOptions(box.ReadEtc(kExtend)), Expected(c));
  }
}

// Lines no row touches keep their place, comments and the header stay,
// new keys come after all existing lines, in a fixed order.
TEST_F(SambaCfgTest, WritesTheWholeFileInPlace) {
  RunResult run = RunWith("{}");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Extend(), kExtendFileRewritten);
  EXPECT_EQ(testing::ModeOf(box_.Etc(kExtend)), 0644u);

  run = RunWith(R"({"work_group": "STORAGE", "smb_ports": 445, "oplocks": 1, "en_log": 1})");
  ASSERT_EQ(run.status, 0) << run.err;
  std::string want(kExtendFileRewritten);
  want.replace(want.find("workgroup="), 10, "workgroup=STORAGE");
  want.replace(want.find("syslog=false"), 12, "syslog=true");
  want.insert(want.find("wins server="), "oplocks=yes\nsmb ports=445\nsmb2 leases=no\n");
  EXPECT_EQ(Extend(), want);
}

TEST_F(SambaCfgTest, ExistingFileKeepsItsPermissionBits) {
  box_.WriteEtc(kExtend, kExtendFile, 0640);
  box_.WriteEtc(kSettings, "{}");
  ASSERT_EQ(box_.Run(kProgram).status, 0);
  EXPECT_EQ(testing::ModeOf(box_.Etc(kExtend)), 0640u);
}

// Switching veto files off keeps the list; a second run finds the option
// already empty and must not overwrite the saved list with nothing.
TEST_F(SambaCfgTest, VetoFilesBackSurvivesASecondRun) {
  const std::string off = R"({"veto_files_status": 2})";
  ASSERT_EQ(RunWith(off).status, 0);
  Options first = ReadOptions(Extend());
  EXPECT_EQ(first["veto files"], "");
  EXPECT_EQ(first["veto files back"], "/.DS_Store/Thumbs.db/");

  box_.WriteEtc(kSettings, off);
  ASSERT_EQ(box_.Run(kProgram).status, 0);
  Options second = ReadOptions(Extend());
  EXPECT_EQ(second["veto files"], "");
  EXPECT_EQ(second["veto files back"], "/.DS_Store/Thumbs.db/");

  box_.WriteEtc(kSettings, R"({"veto_files_status": 1, "veto_files": "/*.part/"})");
  ASSERT_EQ(box_.Run(kProgram).status, 0);
  Options third = ReadOptions(Extend());
  EXPECT_EQ(third["veto files"], "/*.part/");
  EXPECT_EQ(third["veto files back"], "/.DS_Store/Thumbs.db/");
}

// Every line beginning with "smb encrypt" goes, through the real sed; an
// indented one is not at the start of its line and survives, trimmed.
TEST_F(SambaCfgTest, EncryptDefaultDeletesTheLinesThroughSed) {
  std::string extend = std::string(kExtendFile) + "  smb encrypt = if_required\n";
  RunResult run = RunWith(R"({"encrypt_passwords": 3})", extend);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::string want(kExtendFileRewritten);
  for (size_t at; (at = want.find("smb encrypt=auto\n")) != std::string::npos;) want.erase(at, 17);
  want.insert(want.find("wins server="), "smb encrypt=if_required\n");
  EXPECT_EQ(Extend(), want);
}

// The deletion's failure is ignored: the echo line is its only trace.
TEST_F(SambaCfgTest, FailedDeletionIsEchoedAndIgnored) {
  box_.Stub("sed", "echo 'sed: cannot rename' >&2; exit 4");
  RunResult run = RunWith(R"({"encrypt_passwords": 3})");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(box_.Calls("sed"),
            std::vector<std::string>{"[-i][/^smb encrypt.*/d][/etc/samba/smb-extend.conf]"});
  EXPECT_EQ(run.err,
            "[DEBUG /bin/bash -c sed -i '/^smb encrypt.*/d' '/etc/samba/smb-extend.conf']\n");
  EXPECT_EQ(ReadOptions(Extend())["smb encrypt"], "auto");
}

// ---------------------------------------------------------------------------
// Fatal paths: one timestamped line, exit 1, the extension file untouched.

TEST_F(SambaCfgTest, FatalErrorsLeaveTheFileAlone) {
  const std::vector<std::pair<std::string, std::string>> documents = {
      {"{\"work_group\": ", "json: syntax error at byte 16"},
      {"[1]", "json: settings document is not an object"},
      {R"({"smb_ports": 65536})", "json: field \"smb_ports\": want an unsigned 16-bit integer"},
      {R"({"oplocks": 256})", "json: field \"oplocks\": want an unsigned 8-bit integer"},
      {R"({"work_group": 7})", "json: field \"work_group\": want a string"},
      {R"({"customize_conf": "a=b"})", "json: field \"customize_conf\": want an array of strings"},
      {R"({"status": -1})", "json: field \"status\": want an unsigned 8-bit integer"},
  };
  for (const auto& [json, text] : documents) {
    SCOPED_TRACE(json);
    Sandbox box;
    box.WriteEtc(kSettings, json);
    box.WriteEtc(kExtend, kExtendFile);
    RunResult run = box.Run(kProgram);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(IsFatalLine(run.err, text)) << run.err;
    EXPECT_EQ(box.ReadEtc(kExtend), kExtendFile);
  }
}

TEST_F(SambaCfgTest, MissingSettingsIsFatal) {
  box_.WriteEtc(kExtend, kExtendFile);
  RunResult run = box_.Run(kProgram);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(IsFatalLine(run.err, "open /etc/xol/config/smb.json: no such file or directory"))
      << run.err;
  EXPECT_EQ(Extend(), kExtendFile);
}

TEST_F(SambaCfgTest, MissingExtensionFileIsFatalAndNotCreated) {
  box_.WriteEtc(kSettings, "{}");
  RunResult run = box_.Run(kProgram);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(IsFatalLine(run.err, "stat /etc/samba/smb-extend.conf: no such file or directory"))
      << run.err;
  EXPECT_FALSE(testing::PathExists(box_.Etc(kExtend)));
}

TEST_F(SambaCfgTest, ExtensionFileThatIsADirectoryIsFatal) {
  box_.WriteEtc(kSettings, "{}");
  box_.WriteEtc(std::string(kExtend) + "/inside", "");
  RunResult run = box_.Run(kProgram);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(IsFatalLine(run.err, "it's not a file")) << run.err;
}

TEST_F(SambaCfgTest, UnreadableExtensionFileIsFatal) {
  box_.WriteEtc(kSettings, "{}");
  box_.WriteEtc(kExtend, kExtendFile, 0600);
  RunResult run = box_.Run(kProgram, {.as_nobody = true});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(IsFatalLine(run.err, "open /etc/samba/smb-extend.conf: permission denied"))
      << run.err;
  EXPECT_EQ(Extend(), kExtendFile);
}

// Readable but in a directory the user may not write: the replacement fails.
TEST_F(SambaCfgTest, FailedReplacementIsFatal) {
  box_.WriteEtc(kSettings, "{}");
  box_.WriteEtc(kExtend, kExtendFile, 0666);
  RunResult run = box_.Run(kProgram, {.as_nobody = true});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(IsFatalLine(run.err,
                          "open /etc/samba/smb-extend.conf.config_tmp: permission denied"))
      << run.err;
  EXPECT_EQ(Extend(), kExtendFile);
}

// ---------------------------------------------------------------------------
// Texts that would reach beyond their line of the extension file are refused
// before anything is touched, the deletion of encrypt lines included; the
// message names the field, never the value.

TEST_F(SambaCfgTest, LineHazardsInTextFieldsAreRefusedBeforeAnyChange) {
  const std::string breaks = "must not hold a line feed, carriage return or NUL";
  const std::string joins = "must not end in a backslash";
  // JSON-escaped values and the end of the message each must give.
  const std::vector<std::pair<std::string, std::string>> values = {
      {R"(SECRETVALUE\nroot preexec = /tmp/x)", breaks},
      {R"(SECRETVALUE\rroot preexec = /tmp/x)", breaks},
      {R"(SECRETVALUE\u0000root preexec = /tmp/x)", breaks},
      {R"(SECRETVALUE\n)", breaks},
      {R"(SECRETVALUE\\)", joins},
      {R"(SECRETVALUE\\ \t)", joins},
      // Trimmed as the line-map writer trims: a no-break space is white space.
      {R"(SECRETVALUE\\\u00a0)", joins},
      {R"(SECRETVALUE\\\u2003 )", joins},
  };
  for (const std::string field : {"work_group", "win_server_name", "veto_files"}) {
    for (const auto& [value, message] : values) {
      SCOPED_TRACE(field + " " + value);
      Sandbox box;
      box.WriteEtc(kSettings, R"({"encrypt_passwords": 3, "veto_files_status": 1, ")" + field +
                                  R"(": ")" + value + R"("})");
      box.WriteEtc(kExtend, kExtendFile);
      RunResult run = box.Run(kProgram);
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(IsFatalLine(run.err, field + " " + message)) << run.err;
      EXPECT_EQ(run.err.find("SECRETVALUE"), std::string::npos);
      EXPECT_EQ(box.ReadEtc(kExtend), kExtendFile);
    }
  }
}

// ---------------------------------------------------------------------------
// The customized options file.

TEST(SplitCustomizeEntry, KeysAndValuesTrimmedAndBadTextsSkipped) {
  using Pair = std::pair<std::string, std::string>;
  const std::vector<std::pair<std::string, std::optional<Pair>>> cases = {
      {"a=b", Pair{"a", "b"}},
      {"  log file =  /var/log/samba/%m.log \t", Pair{"log file", "/var/log/samba/%m.log"}},
      {"socket options = SO_RCVBUF=8192", Pair{"socket options", "SO_RCVBUF=8192"}},
      {"dead time =", Pair{"dead time", ""}},
      {"no separator", std::nullopt},
      {"=value", std::nullopt},
      {"   = value", std::nullopt},
      {"", std::nullopt},
      {"a=b\nroot preexec = /tmp/x", std::nullopt},
      {"a=b\r", std::nullopt},
      {"\na=b", std::nullopt},
      {std::string("a=b\0c", 5), std::nullopt},
      {"a = b\\", std::nullopt},
      {"a = b\\ \t", std::nullopt},
      {"a\\b = c\\d", Pair{"a\\b", "c\\d"}},
      // Trimmed as the writer trims: Unicode white space after the backslash.
      {"k=v\\\u00a0", std::nullopt},
      {"k=v\\\u3000 ", std::nullopt},
      {"k=v\u00a0", Pair{"k", "v"}},
      // Names Samba would read as a section header or a comment.
      {"[homes] = x", std::nullopt},
      {"[Global]=", std::nullopt},
      {"#comment = x", std::nullopt},
      {"; comment = x", std::nullopt},
      {"a[1] = x#y", Pair{"a[1]", "x#y"}},
      {"fruit:metadata = stream", Pair{"fruit:metadata", "stream"}},
      {"comment = disk #1; main", Pair{"comment", "disk #1; main"}},
      {"comment = \"quoted\" `x`", Pair{"comment", "\"quoted\" `x`"}},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(samba::SplitCustomizeEntry(text), want) << ::testing::PrintToString(text);
  }
}

// The file's text, line by line: every line outside the sections named
// exactly "Global" stays byte for byte; one "[Global]" goes at the end.
TEST(CustomizeText, KeepsOtherLinesAndRebuildsGlobalAtTheEnd) {
  const std::vector<std::string> entries = {"b = 2", "a=1", "b=3"};
  const std::string global = "[Global]\nb = 3\na = 1\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", global},
      {"[Global]\nold = 1\n", global},
      {"  [Global] \t\nold = 1\n\n[homes]\n", "[homes]\n" + global},
      {"; head\n\tx = `1`  \n[global]\n  fruit:metadata = stream\n[Global]\nold = 1\n"
       "# gone too\n[homes]\n  browseable = no   # hide\n[Global]\nold = 2\n[print$]\n",
       "; head\n\tx = `1`  \n[global]\n  fruit:metadata = stream\n[homes]\n"
       "  browseable = no   # hide\n[print$]\n" + global},
      {"[homes]\npath = /x", "[homes]\npath = /x\n" + global},
      {"[GLOBAL]\n[Global ]x\n[ Global]\n", "[GLOBAL]\n[Global ]x\n[ Global]\n" + global},
      {"[Global]x\nold = 1\n", "[Global]x\nold = 1\n" + global},
      {"[homes]\r\n[Global]\r\nold = 1\r\n", "[homes]\r\n" + global},
  };
  for (const auto& [old, want] : cases) {
    EXPECT_EQ(samba::CustomizeText(old, entries), want) << ::testing::PrintToString(old);
  }
  EXPECT_EQ(samba::CustomizeText("[Global]\na = 1\n", {}), "[Global]\n");
  EXPECT_EQ(samba::CustomizeText("", {"dead time =", "x"}), "[Global]\ndead time = \n");
}

constexpr std::string_view kCustomizeFile =
    "; Local additions\n"
    "[global]\n"
    "  server string = kept in lower case\n"
    "[Global]\n"
    "old option = gone\n"
    "[homes]\n"
    "browseable = no   # hide them\n";

TEST_F(SambaCfgTest, CustomizedFileRebuildsGlobalLastAndKeepsTheRest) {
  box_.WriteEtc(kCustomize, kCustomizeFile, 0600);
  RunResult run = RunWith(R"({"is_customize_conf": 1, "customize_conf": [
      "  log file =  /var/log/samba/%m.log  ",
      "max log size=1000",
      "socket options = TCP_NODELAY SO_RCVBUF=8192",
      "no separator here",
      "= no key",
      "max log size = 2000",
      "fruit:metadata = stream",
      "comment = disk #1; main",
      "dead time =",
      "guest account = nobody\nroot preexec = /tmp/evil",
      "hosts allow = 10.\r",
      "nul = a\u0000b"
  ]})");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(box_.ReadEtc(kCustomize),
            "; Local additions\n"
            "[global]\n"
            "  server string = kept in lower case\n"
            "[homes]\n"
            "browseable = no   # hide them\n"
            "[Global]\n"
            "log file = /var/log/samba/%m.log\n"
            "max log size = 2000\n"
            "socket options = TCP_NODELAY SO_RCVBUF=8192\n"
            "fruit:metadata = stream\n"
            "comment = disk #1; main\n"
            "dead time = \n");
  // Replaced through the verified replacement, which keeps the file's bits.
  EXPECT_EQ(testing::ModeOf(box_.Etc(kCustomize)), 0600u);
  EXPECT_EQ(ReadOptions(Extend())["include"], "/etc/samba/smb-customize.conf");
}

// Files the INI form could not load are Samba files all the same: their
// lines outside "Global" stay, a missing file gives the new section alone.
TEST_F(SambaCfgTest, CustomizedFileIsReadAsSambaReadsIt) {
  struct Case {
    const char* name;
    std::optional<std::string> old;
    std::string want;
  } cases[] = {
      {"no delimiter", "[Global]\njust a word\n", "[Global]\na = 1\n"},
      {"missing", std::nullopt, "[Global]\na = 1\n"},
      {"unclosed header kept", "[global\nkey = value\n", "[global\nkey = value\n[Global]\na = 1\n"},
      {"no final line feed", "[homes]\npath = /x", "[homes]\npath = /x\n[Global]\na = 1\n"},
      {"a name starting with [ written by an earlier run",
       "[Global]\n`[x` = 1\n[homes]\n", "[homes]\n[Global]\na = 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    if (c.old) box.WriteEtc(kCustomize, *c.old);
    box.WriteEtc(kSettings, R"({"is_customize_conf": 1, "customize_conf": ["[y = 2", "a = 1"]})");
    box.WriteEtc(kExtend, kExtendFile);
    RunResult run = box.Run(kProgram);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(box.ReadEtc(kCustomize), c.want);
  }
}

TEST_F(SambaCfgTest, EmptyListLeavesAnEmptyGlobal) {
  box_.WriteEtc(kCustomize, "[Global]\na = 1\n");
  ASSERT_EQ(RunWith(R"({"is_customize_conf": 1})").status, 0);
  EXPECT_EQ(box_.ReadEtc(kCustomize), "[Global]\n");
}

TEST_F(SambaCfgTest, CustomizedFileIsLeftAloneUnlessAsked) {
  for (int value : {0, 2, 3}) {
    SCOPED_TRACE(value);
    Sandbox box;
    box.WriteEtc(kCustomize, kCustomizeFile, 0600);
    box.WriteEtc(kSettings, "{\"is_customize_conf\": " + std::to_string(value) +
                                ", \"customize_conf\": [\"a=b\"]}");
    box.WriteEtc(kExtend, kExtendFile);
    ASSERT_EQ(box.Run(kProgram).status, 0);
    EXPECT_EQ(box.ReadEtc(kCustomize), kCustomizeFile);
    EXPECT_EQ(testing::ModeOf(box.Etc(kCustomize)), 0600u);
  }
}

// A failed save of the customized file has its diagnostic; the run goes on
// and still includes the file.
TEST_F(SambaCfgTest, FailedCustomizedSaveIsReportedAndTheRunGoesOn) {
  box_.WriteEtc(std::string(kCustomize) + "/inside", "");
  RunResult run = RunWith(R"({"is_customize_conf": 1, "customize_conf": ["a=b"]})");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find(" ERROR Failed to write file path=/etc/samba/smb-customize.conf err="),
            std::string::npos)
      << run.err;
  EXPECT_EQ(ReadOptions(Extend())["include"], "/etc/samba/smb-customize.conf");
}

// Only a missing customized file reads as empty: one that cannot be read
// (here: root's 0600 file, the run as nobody) keeps every share and comment,
// with the failed save's diagnostic, and the run goes on.
TEST_F(SambaCfgTest, UnreadableCustomizedFileIsKeptByteForByte) {
  box_.WriteEtc(kCustomize, kCustomizeFile, 0600);
  box_.WriteEtc(kSettings, R"({"is_customize_conf": 1, "customize_conf": ["a=b"]})");
  box_.WriteEtc(kExtend, kExtendFile, 0666);
  ASSERT_EQ(::chmod(box_.Etc("samba").c_str(), 0777), 0);
  RunResult run = box_.Run(kProgram, {.as_nobody = true});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find(" ERROR Failed to write file path=/etc/samba/smb-customize.conf "
                         "err=\"open /etc/samba/smb-customize.conf: permission denied\""),
            std::string::npos)
      << run.err;
  EXPECT_EQ(box_.ReadEtc(kCustomize), kCustomizeFile);
  EXPECT_EQ(ReadOptions(Extend())["include"], "/etc/samba/smb-customize.conf");
}

// ---------------------------------------------------------------------------
// The real peer: testparm loads what the program wrote, through an smb.conf
// that includes it, and reports the values the program set.

// testparm's view of the [global] section: "key = value" lines.
Options TestparmGlobals(const std::string& out) {
  Options options;
  std::istringstream in(out);
  bool global = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) global = line == "[global]";
    size_t eq = line.find(" = ");
    if (!global || eq == std::string::npos) continue;
    options[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 3));
  }
  return options;
}

// The realistic file without repeated keys: for a repeated key the program
// sets the first line, while Samba takes the last.
constexpr std::string_view kPeerExtendFile =
    "[global]\n"
    "# Options merged by the appliance; edit with care.\n"
    "   workgroup = OLDGROUP\n"
    "server string = Storage %h\n"
    "socket options = TCP_NODELAY SO_RCVBUF=8192 SO_SNDBUF=8192\n"
    "\n"
    "# Auditing\n"
    "vfs objects = full_audit catia\n"
    "full_audit:prefix = %u|%I\n"
    "smb encrypt = desired\n"
    "load printers = no\n";

TEST_F(SambaCfgTest, TestparmLoadsTheWrittenFiles) {
  RunResult run = RunWith(R"({
      "en_log": 1, "work_group": "STORAGE", "win_server_name": "10.1.2.3",
      "smb_ports": 445, "max_protocol": 4, "min_protocol": 2, "encrypt_passwords": 1,
      "lanman_auth": 2, "vfs_objects_dirsort": 1, "veto_files_status": 1,
      "veto_files": "/*.tmp/.~lock*/", "follow_symlinks": 1, "wide_links": 1,
      "vfs_objects_catia": 1, "directory_mask": 1, "strict_allocate": 1,
      "ntlm_auth": 2, "server_multi_channel": 1, "aio_read_size": 2, "oplocks": 1,
      "smb_2_leases": 2, "durable_handles": 2, "case_sensitive": 1, "is_customize_conf": 1,
      "customize_conf": ["max log size = 2000", "dead time=15",
                         "socket options = TCP_NODELAY SO_RCVBUF=65536"]})",
                          kPeerExtendFile);
  ASSERT_EQ(run.status, 0) << run.err;

  // The extension file names the customized file by its path inside the
  // sandbox; outside it, that file lives under the sandbox's /etc.
  testing::ScratchDir dir;
  std::string extend = Extend();
  const std::string inner = "include=/etc/samba/smb-customize.conf";
  size_t at = extend.find(inner);
  ASSERT_NE(at, std::string::npos);
  extend.replace(at, inner.size(), "include=" + box_.Etc(kCustomize));
  testing::WriteText(dir / "smb-extend.conf", extend);
  testing::WriteText(dir / "smb.conf", "[global]\n   include = " + (dir / "smb-extend.conf") +
                                           "\n\n[share]\n   path = " + dir.Path() + "\n");

  // -v: every parameter, so values equal to Samba's defaults show too.
  RunResult peer = testing::RunArgv({"/usr/bin/testparm", "-s", "-v", dir / "smb.conf"});
  ASSERT_EQ(peer.status, 0) << peer.err;
  EXPECT_NE(peer.err.find("Loaded services file OK."), std::string::npos) << peer.err;
  for (const char* complaint : {"Unknown parameter", "Ignoring", "rror", "Can't find"}) {
    EXPECT_EQ(peer.err.find(complaint), std::string::npos) << peer.err;
  }
  Options got = TestparmGlobals(peer.out);
  // Samba's names and spellings of what the program set. ("log level" is
  // left out: testparm reports its own command-line level instead.)
  const Options want = {
      {"workgroup", "STORAGE"},
      {"wins server", "10.1.2.3"},
      {"smb ports", "445"},
      {"server max protocol", "SMB3"},
      {"server min protocol", "SMB2"},
      {"server smb encrypt", "required"},
      {"local master", "No"},
      {"ntlm auth", "ntlmv2-only"},
      {"server multi channel support", "Yes"},
      {"aio read size", "1"},
      {"max log size", "2000"},
      {"deadtime", "15"},
      {"socket options", "TCP_NODELAY SO_RCVBUF=65536"},
      {"server string", "Storage %h"},
      {"full_audit:syslog", "true"},
      {"full_audit:prefix", "%u|%I"},
      {"catia:mappings", kMappings},
      {"vfs objects", "full_audit catia dirsort"},
      {"veto files", "/*.tmp/.~lock*/"},
      {"follow symlinks", "Yes"},
      {"wide links", "Yes"},
      {"create mask", "0644"},
      {"force create mode", "0644"},
      {"directory mask", "0755"},
      {"force directory mode", "0755"},
      {"strict allocate", "Yes"},
      {"oplocks", "Yes"},
      {"smb2 leases", "No"},
      {"durable handles", "No"},
      {"case sensitive", "Yes"},
  };
  for (const auto& [key, value] : want) {
    auto it = got.find(key);
    if (it == got.end()) {
      ADD_FAILURE() << "testparm does not report " << key;
    } else {
      EXPECT_EQ(it->second, value) << key;
    }
  }
}

// A customized options file as an administrator keeps it: module options in
// the global section and in shares, a value holding "#", comments.
constexpr std::string_view kRealCustomizeFile =
    "# Local Samba options, kept across updates.\n"
    "[Global]\n"
    "   vfs objects = catia fruit streams_xattr\n"
    "   fruit:metadata = netatalk\n"
    "   fruit:model = MacSamba\n"
    "\n"
    "; Time Machine target\n"
    "[TimeMachine]\n"
    "   path = /tmp\n"
    "   vfs objects = catia fruit streams_xattr\n"
    "   fruit:time machine = yes\n"
    "   fruit:time machine max size = 1T\n"
    "   comment = Backups #2\n";

// One parameter as testparm reports it from an smb.conf that includes the
// customized file; nothing when testparm knows no such parameter there.
std::optional<std::string> Testparm(const Sandbox& box, std::string_view parameter,
                     std::string_view section = "global") {
  testing::ScratchDir dir;
  testing::WriteText(dir / "smb.conf", "[global]\n   include = " + box.Etc(kCustomize) + "\n");
  RunResult peer = testing::RunArgv(
      {"/usr/bin/testparm", "-s", "--section-name=" + std::string(section),
       "--parameter-name=" + std::string(parameter), dir / "smb.conf"});
  if (peer.status != 0) return std::nullopt;
  std::string value = peer.out.substr(0, peer.out.find('\n'));
  return Trim(value);
}

TEST_F(SambaCfgTest, TestparmReadsTheCustomizedOptions) {
  box_.WriteEtc(kCustomize, kRealCustomizeFile);
  ASSERT_EQ(Testparm(box_, "fruit:metadata"), "netatalk");
  RunResult run = RunWith(R"({"is_customize_conf": 1, "customize_conf": [
      "vfs objects = catia fruit streams_xattr",
      "fruit:metadata = stream",
      "fruit:encoding=native",
      "server string = Disk #1; main",
      "[TimeMachine] = x",
      "dead time = 15\\\u00a0",
      "max log size = 2000"]})");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::pair<const char*, const char*> globals[] = {
      {"fruit:metadata", "stream"},
      {"fruit:encoding", "native"},
      {"server string", "Disk #1; main"},
      {"vfs objects", "catia fruit streams_xattr"},
      // Comes right after an entry that would have swallowed it.
      {"max log size", "2000"},
  };
  for (const auto& [parameter, value] : globals) {
    EXPECT_EQ(Testparm(box_, parameter), value) << parameter << "\n" << box_.ReadEtc(kCustomize);
  }
  EXPECT_EQ(Testparm(box_, "fruit:model"), std::nullopt);  // the old Global is gone
  EXPECT_EQ(Testparm(box_, "fruit:time machine", "TimeMachine"), "yes");
  EXPECT_EQ(Testparm(box_, "comment", "TimeMachine"), "Backups #2");
}

// smb.json's keys and types as the Samba settings document them, written
// out here rather than taken from the decoder, so that a misspelt key there
// fails.
const testing::DocumentedKey kSambaKeys[] = {
    {"status", testing::JsonKind::kUnsigned8},
    {"en_log", testing::JsonKind::kUnsigned8},
    {"win_server_name", testing::JsonKind::kText},
    {"work_group", testing::JsonKind::kText},
    {"smb_ports", testing::JsonKind::kUnsigned16},
    {"max_protocol", testing::JsonKind::kUnsigned8},
    {"min_protocol", testing::JsonKind::kUnsigned8},
    {"encrypt_passwords", testing::JsonKind::kUnsigned8},
    {"lanman_auth", testing::JsonKind::kUnsigned8},
    {"vfs_objects_dirsort", testing::JsonKind::kUnsigned8},
    {"veto_files_status", testing::JsonKind::kUnsigned8},
    {"veto_files", testing::JsonKind::kText},
    {"follow_symlinks", testing::JsonKind::kUnsigned8},
    {"wide_links", testing::JsonKind::kUnsigned8},
    {"vfs_objects_expand_msdfs", testing::JsonKind::kUnsigned8},
    {"win_access_address", testing::JsonKind::kText},
    {"mac_access_address", testing::JsonKind::kText},
    {"server_multi_channel", testing::JsonKind::kUnsigned8},
    {"access_based_share_enum", testing::JsonKind::kUnsigned8},
    {"vfs_objects_catia", testing::JsonKind::kUnsigned8},
    {"reset_on_zero_vc", testing::JsonKind::kUnsigned8},
    {"log_level", testing::JsonKind::kUnsigned8},
    {"directory_mask", testing::JsonKind::kUnsigned8},
    {"strict_allocate", testing::JsonKind::kUnsigned8},
    {"ntlm_auth", testing::JsonKind::kUnsigned8},
    {"aio_read_size", testing::JsonKind::kUnsigned8},
    {"enhanced_browsing", testing::JsonKind::kUnsigned8},
    {"oplocks", testing::JsonKind::kUnsigned8},
    {"smb_2_leases", testing::JsonKind::kUnsigned8},
    {"durable_handles", testing::JsonKind::kUnsigned8},
    {"case_sensitive", testing::JsonKind::kUnsigned8},
    {"is_customize_conf", testing::JsonKind::kUnsigned8},
    {"customize_conf", testing::JsonKind::kTexts},
};

TEST(SambaSettings, EveryKeyRefusesAWrongType) {
  testing::ExpectWrongTypesRefused(kSambaKeys, testing::LoadedBy(&fileservice::LoadSambaConf));
}

}  // namespace
}  // namespace zeq
