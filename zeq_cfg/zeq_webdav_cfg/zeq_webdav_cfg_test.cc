// zeq_webdav_cfg run as built, in the namespace sandbox; the settings
// record's decoding tested directly.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fileservice/fileservice.h"
#include "testing/sandbox.h"
#include "testing/settings_keys.h"

namespace zeq {
namespace {

using testing::IsFatalLine;
using testing::PathExists;
using testing::RunResult;
using testing::Sandbox;

// Runs the built program on a settings document and an optional INI file in a fresh Sandbox, then
// compares the INI file with the full expected text. Seven builds that text for new files, and the
// table rows reuse it with other values. Further tests cover the umask, failures that must leave
// the files alone, and the order of the messages when the save fails. The last test calls the
// settings loader directly and needs no sandbox.
constexpr std::string_view kProgram = "zeq_webdav_cfg";
// This and kIni are relative to the sandbox's /etc; the program's messages show the full /etc
// paths.
constexpr std::string_view kSettings = "xol/config/webdev.json";
constexpr std::string_view kIni = "webdav_conf.ini";

// The seven keys as a new file holds them, in the order they are appended.
std::string Seven(std::string_view anonymity, std::string_view http_port, std::string_view limit,
                  std::string_view log, std::string_view https_port, std::string_view https,
                  std::string_view http) {
  // The equals signs line up behind the longest key, 1024_limit_status with 17 characters, so
  // http_port with 9 is followed by nine blanks. A longer key would shift all the lines.
  return "anonymity_status  = " + std::string(anonymity) + "\n" +
         "http_port         = " + std::string(http_port) + "\n" +
         "1024_limit_status = " + std::string(limit) + "\n" +
         "log_status        = " + std::string(log) + "\n" +
         "https_port        = " + std::string(https_port) + "\n" +
         "https_status      = " + std::string(https) + "\n" +
         "http_status       = " + std::string(http) + "\n";
}

struct Case {
  const char* what;
  std::string_view json;
  // An empty string is a file that exists without content, which keeps its own bits, unlike a
  // missing file.
  std::optional<std::string_view> before;  // nullopt: the file is missing
  std::string after;
};

// https_status is 1 although an empty document sets no flag, because HTTPS is turned on when both
// protocols would be off. This constant and kExisting must stay above kCases, which copies them
// during start-up in order of definition.
const std::string kDefaults = Seven("0", "8800", "0", "0", "474", "1", "0");

// Holds two of the seven keys, one of them with a comment on its own line, plus a foreign key and
// a second section that must survive.
const std::string kExisting =
    "; WebDAV service\n"
    "root_dir = /share\n"
    "http_port = 9000\n"
    "https_status=0 # old\n"
    "\n"
    "[ssl]\n"
    "# certificate\n"
    "cert = /etc/ssl/dav.pem\n";

// Only 1 counts as on: a log_status of 3 is written as 0, and 2 for both protocols counts as both
// off, which gives https_status 1. In the kExisting row, http_port and https_status keep their
// places and the other five keys follow in the order in which the program sets them. The save also
// moves the comment after https_status to a line above it and aligns the keys.
const Case kCases[] = {
    {"empty document, new file", "{}", std::nullopt, kDefaults},
    {"empty document, empty file", "{}", "", kDefaults},
    {"status has no effect", R"({"status": 1})", std::nullopt, kDefaults},
    {"unknown keys are ignored", R"({"colour": "blue", "http_status": 1})", std::nullopt,
     Seven("0", "8800", "0", "0", "474", "0", "1")},
    {"http only", R"({"http_status": 1, "https_status": 0})", std::nullopt,
     Seven("0", "8800", "0", "0", "474", "0", "1")},
    {"both off turns https on", R"({"http_status": 2, "https_status": 2})", std::nullopt, kDefaults},
    {"both on", R"({"http_status": 1, "https_status": 1})", std::nullopt,
     Seven("0", "8800", "0", "0", "474", "1", "1")},
    {"https alone", R"({"https_status": 1})", std::nullopt, kDefaults},
    {"flags: 2 is off, 1 is on",
     R"({"anonymous_status": 2, "davenports_status": 1, "log_status": 1})", std::nullopt,
     Seven("0", "8800", "1", "1", "474", "1", "0")},
    {"anonymous on", R"({"anonymous_status": 1, "log_status": 3})", std::nullopt,
     Seven("1", "8800", "0", "0", "474", "1", "0")},
    {"ports", R"({"http_port": 65535, "https_port": 8443})", std::nullopt,
     Seven("0", "65535", "0", "0", "8443", "1", "0")},
    {"old values never survive; other keys, sections and comments stay",
     R"({"http_port": 0, "anonymous_status": 1})", kExisting,
     "; WebDAV service\n"
     "root_dir          = /share\n"
     "http_port         = 8800\n"
     "# old\n"
     "https_status      = 1\n"
     "anonymity_status  = 1\n"
     "1024_limit_status = 0\n"
     "log_status        = 0\n"
     "https_port        = 474\n"
     "http_status       = 0\n"
     "\n"
     "[ssl]\n"
     "# certificate\n"
     "cert = /etc/ssl/dav.pem\n"},
    {"file with sections only gets the keys before them", "{}", "[a]\nk = v\n",
     kDefaults + "\n[a]\nk = v\n"},
};

TEST(ZeqWebdavCfg, WritesTheSevenKeys) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    box.WriteEtc(kSettings, c.json);
    // 0600 differs from the mode of a new file, so the mode check below can tell a kept file from
    // one made anew.
    if (c.before) box.WriteEtc(kIni, *c.before, 0600);
    RunResult r = box.Run(kProgram);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.ReadEtc(kIni), c.after);
    // An existing file keeps its bits; a new one gets 0644.
    EXPECT_EQ(testing::ModeOf(box.Etc(kIni)), c.before ? 0600u : 0644u);
    EXPECT_FALSE(PathExists(box.Etc(std::string(kIni) + ".config_tmp")));
  }
}

// The placeholder made for a missing file, and so the saved file, gets
// 0644 less the umask, never more.
TEST(ZeqWebdavCfg, NewFileGets0644LessTheUmask) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  // Mask 0 leaves 0644 whole, and 077 takes away the bits of group and others, which gives 0600.
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    // The program inherits the mask from the test process, so it has to be in place before the
    // run.
    testing::ScopedUmask scoped(mask);
    Sandbox box;
    box.WriteEtc(kSettings, "{}");
    ASSERT_EQ(box.Run(kProgram).status, 0);
    EXPECT_EQ(box.ReadEtc(kIni), kDefaults);
    EXPECT_EQ(testing::ModeOf(box.Etc(kIni)), 0644u & ~mask);
  }
}

struct FatalCase {
  const char* what;
  std::optional<std::string_view> json;  // nullopt: no settings document
  // The two modes are used only when their file is present; rows without the file put 0 there.
  mode_t json_mode;
  std::optional<std::string_view> ini;  // nullopt: no INI file
  mode_t ini_mode;
  bool as_nobody;
  std::string_view text;
};

// The truncated document is 14 bytes long, so byte 15 is the first one past its end. In the last
// row the attempt to create a placeholder fails without a message, and the load that follows
// reports the missing file. The two INI parse errors bring a line feed of their own inside the
// text.
const FatalCase kFatalCases[] = {
    {"missing settings document", std::nullopt, 0, std::nullopt, 0, false,
     "open /etc/xol/config/webdev.json: no such file or directory"},
    {"unreadable settings document", "{}", 0600, "a = 1\n", 0644, true,
     "open /etc/xol/config/webdev.json: permission denied"},
    {"not JSON", "{\"http_port\": ", 0644, "a = 1\n", 0644, false, "json: syntax error at byte 15"},
    {"port out of range", R"({"http_port": 65536})", 0644, "a = 1\n", 0644, false,
     "json: field \"http_port\": want an unsigned 16-bit integer"},
    {"unused field of the wrong type", R"({"status": "1"})", 0644, "a = 1\n", 0644, false,
     "json: field \"status\": want an unsigned 8-bit integer"},
    {"INI file does not load", "{}", 0644, "a = 1\n  junk line\n[s]\n", 0600, false,
     "key-value delimiter not found: junk line\n"},
    {"INI file with an unclosed section", "{}", 0644, "[s\n", 0644, false, "unclosed section: [s\n"},
    {"INI file unreadable", "{}", 0644, "a = 1\n", 0600, true,
     "open /etc/webdav_conf.ini: permission denied"},
    {"INI file cannot be created", "{}", 0644, std::nullopt, 0, true,
     "open /etc/webdav_conf.ini: no such file or directory"},
};

TEST(ZeqWebdavCfg, FatalPathsLeaveTheFilesAlone) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  for (const FatalCase& c : kFatalCases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    if (c.json) box.WriteEtc(kSettings, *c.json, c.json_mode);
    if (c.ini) box.WriteEtc(kIni, *c.ini, c.ini_mode);
    RunResult r = box.Run(kProgram, {.as_nobody = c.as_nobody});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(IsFatalLine(r.err, c.text)) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.ini) {
      EXPECT_EQ(box.ReadEtc(kIni), *c.ini);
      // The bits are compared too, as a file written anew with the same text could still differ in
      // them.
      EXPECT_EQ(testing::ModeOf(box.Etc(kIni)), c.ini_mode);
    } else {
      // The program loads the settings before it creates a placeholder, so a missing document must
      // not leave an empty INI file behind.
      EXPECT_FALSE(PathExists(box.Etc(kIni)));
    }
    EXPECT_FALSE(PathExists(box.Etc(std::string(kIni) + ".config_tmp")));
  }
}

// The save's own ERROR line comes before the fatal line.
TEST(ZeqWebdavCfg, FailedSaveIsFatalAfterItsDiagnostic) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  Sandbox box;
  box.WriteEtc(kSettings, "{}");
  box.WriteEtc(kIni, "a = 1\n");
  // This user can read both files but cannot create the temporary file in /etc, so the run gets as
  // far as the save.
  RunResult r = box.Run(kProgram, {.as_nobody = true});
  EXPECT_EQ(r.status, 1);
  std::string cause = "open /etc/webdav_conf.ini.config_tmp: permission denied";
  // Position just after the first line. Without a line feed, npos + 1 wraps to 0 and the next
  // check stops the test.
  size_t split = r.err.find('\n') + 1;
  // 20 is the length of the time stamp, so anything longer makes the substr below valid.
  ASSERT_GT(split, 20u) << r.err;
  EXPECT_EQ(r.err.substr(20, split - 20),
            "ERROR Failed to write file path=/etc/webdav_conf.ini err=\"" + cause + "\"\n");
  // The rest must be the fatal line alone, with the same cause as in the ERROR line.
  EXPECT_TRUE(IsFatalLine(r.err.substr(split), cause)) << r.err;
  EXPECT_EQ(box.ReadEtc(kIni), "a = 1\n");
}

// The same diagnostic when the save fails at install: another writer holds
// the lock of the file's temporary file.
TEST(ZeqWebdavCfg, SaveFailingAtInstallIsFatalAfterItsDiagnostic) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  Sandbox box;
  box.WriteEtc(kSettings, "{}");
  box.WriteEtc(kIni, "a = 1\n");
  const std::string tmp = box.Etc(std::string(kIni) + ".config_tmp");
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);
  RunResult r = box.Run(kProgram);
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  std::string cause = "lock file fd failed, resource temporarily unavailable";
  size_t split = r.err.find('\n') + 1;
  ASSERT_GT(split, 20u) << r.err;
  EXPECT_EQ(r.err.substr(20, split - 20),
            "ERROR Failed to write file path=/etc/webdav_conf.ini err=\"" + cause + "\"\n");
  EXPECT_TRUE(IsFatalLine(r.err.substr(split), cause)) << r.err;
  EXPECT_EQ(box.ReadEtc(kIni), "a = 1\n");
}

// webdev.json's keys and types as the WebDAV settings document them,
// written out here rather than taken from the decoder, so that a misspelt
// key there fails.
const testing::DocumentedKey kWebdavKeys[] = {
    {"status", testing::JsonKind::kUnsigned8},
    {"http_status", testing::JsonKind::kUnsigned8},
    {"https_status", testing::JsonKind::kUnsigned8},
    {"anonymous_status", testing::JsonKind::kUnsigned8},
    {"davenports_status", testing::JsonKind::kUnsigned8},
    {"log_status", testing::JsonKind::kUnsigned8},
    {"http_port", testing::JsonKind::kUnsigned16},
    {"https_port", testing::JsonKind::kUnsigned16},
};

// The loader is a library function, so it runs inside the test process, and this test works
// without namespaces too.
TEST(WebdavSettings, EveryKeyRefusesAWrongType) {
  testing::ExpectWrongTypesRefused(kWebdavKeys, testing::LoadedBy(&fileservice::LoadWebdavConf));
}

}  // namespace
}  // namespace zeq
