// zeq_seal run as built in the sandbox, its values opened by the reference
// implementation with the identity the machine files should yield.
#include <gtest/gtest.h>

#include <optional>

#include "testing/sandbox.h"

namespace zeq {
namespace {

using testing::Hex;

using testing::Sandbox;

constexpr char kReference[] = ZEQ_SOURCE_DIR "/tcrypto/reference_seal.py";
constexpr char kLabel[] = "rsync/v1/password";

// The plain text (hex) the reference opens value to, or "" when it cannot.
std::string ReferenceOpen(std::string_view identity, std::string_view value) {
  std::string v(value);
  // zeq_seal prints a line feed after the value; it is not part of what the reference has to open.
  if (v.ends_with('\n')) v.pop_back();
  testing::RunResult run =
      testing::RunArgv({"/usr/bin/python3", kReference, "open", Hex(identity), kLabel, v});
  if (run.status != 0) return "";
  // Drops the character that ends the reference's output, so the hex digits alone are compared
  // with Hex(password).
  run.out.pop_back();
  return run.out;
}

// Runs zeq_seal with input as its standard input, by way of a file in the sandbox. The file is
// rewritten on each call, so one sandbox can serve many inputs. The label is the one ReferenceOpen
// uses; the two must agree.
testing::RunResult Seal(const Sandbox& box, std::string_view input, bool as_nobody = false) {
  box.WriteEtc("zeq-seal-input", input);
  return box.Run(
      "zeq_seal",
      {.as_nobody = as_nobody, .stdin_path = box.Etc("zeq-seal-input"), .args = {kLabel}});
}

struct IdentityCase {
  const char* name;
  // In both fields nullopt means the file is not written, while "" writes an empty one.
  std::optional<std::string> etc;   // /etc/machine-id
  std::optional<std::string> dbus;  // /var/lib/dbus/machine-id
  mode_t etc_mode;
  bool as_nobody;
  std::string identity;  // the identity that must open the value
};

TEST(ZeqSealTest, ReadsTheMachineIdentity) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  // The first row gives the two files different identities, so it passes only if /etc/machine-id
  // wins. The others show blanks trimmed at both ends, Unicode ones included ("  beef\r\n" gives
  // "beef"), and the D-Bus file used when the first is blank, missing, empty or, with mode 0600
  // and a run as nobody, unreadable.
  const IdentityCase kCases[] = {
      {"etc with line feed", "0123abcd\n", "ffff\n", 0444, false, "0123abcd"},
      {"etc without line feed", "0123abcd", std::nullopt, 0444, false, "0123abcd"},
      {"etc blank, dbus used", " \t\n\n", "  beef\r\n", 0444, false, "beef"},
      {"etc Unicode blanks", "\u3000\u2003abc\u00a0\n", std::nullopt, 0444, false, "abc"},
      {"etc missing", std::nullopt, "d0d0\n", 0444, false, "d0d0"},
      {"etc empty", "", "d0d0\n", 0444, false, "d0d0"},
      {"etc unreadable", "secret-id\n", "d1d1\n", 0600, true, "d1d1"},
  };
  for (const IdentityCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each row, so that no identity file of an earlier row is left where this
    // one expects none.
    Sandbox box;
    if (c.etc) box.WriteEtc("machine-id", *c.etc, c.etc_mode);
    if (c.dbus) testing::WriteText(box.DbusDir() + "/machine-id", *c.dbus, 0444);
    testing::RunResult run = Seal(box, "s3cret\n", c.as_nobody);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReferenceOpen(c.identity, run.out), Hex("s3cret")) << run.out;
  }
}

TEST(ZeqSealTest, NoMachineIdentity) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  Sandbox box;
  // A lone line feed trims to nothing and no D-Bus file is written, so neither place yields an
  // identity. The password itself is acceptable, which leaves the identity as the reason for the
  // failure.
  box.WriteEtc("machine-id", "\n");
  testing::RunResult run = Seal(box, "pw");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(testing::IsFatalLine(run.err, "找不到机器 ID（/etc/machine-id）")) << run.err;
}

TEST(ZeqSealTest, PasswordFromStandardInput) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  // An empty password is sealed, not refused, and blanks around a password belong to it.
  const std::pair<std::string_view, std::string_view> kSealed[] = {
      {"pw\n", "pw"}, {"pw\r\n", "pw"}, {"pw", "pw"},
      {"", ""},       {"\n", ""},       {" blank around \n", " blank around "}};
  Sandbox box;
  box.WriteEtc("machine-id", "cafe\n");
  for (auto [input, password] : kSealed) {
    testing::RunResult run = Seal(box, input);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with("AGCM1:")) << run.out;
    EXPECT_EQ(ReferenceOpen("cafe", run.out), Hex(password)) << Hex(input);
  }
  // "pw\n\n" loses one line feed and is refused for the other. The NUL case needs its length
  // spelled out, as a view made from the bare literal would end at "a".
  const std::string_view kRefused[] = {"a\nb", "pw\n\n", "a\rb", std::string_view("a\0b", 3)};
  for (std::string_view input : kRefused) {
    testing::RunResult run = Seal(box, input);
    EXPECT_EQ(run.status, 1) << Hex(input);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(testing::IsFatalLine(run.err, "password holds a line break or NUL")) << run.err;
  }
}

TEST(ZeqSealTest, LabelIsTheOneArgument) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  Sandbox box;
  box.WriteEtc("machine-id", "cafe\n");
  // No argument, an empty one, and one too many. The first element names its type so that the type
  // of the whole list can be deduced.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {""}, {kLabel, "pw"}}) {
    testing::RunResult run = box.Run("zeq_seal", {.args = args});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("zeq_seal: ")) << run.err;
  }
}

}  // namespace
}  // namespace zeq
