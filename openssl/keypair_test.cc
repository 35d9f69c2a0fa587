// The key pair: the PEM form and the file write at library level, and the
// start-up step through the built zeq_ftp_cfg in the sandbox, its keys
// judged by the openssl command.
#include "openssl/keypair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <sstream>

#include "core/base64.h"
#include "testing/sandbox.h"

namespace zeq::keypair {
namespace {

using testing::RunArgv;
using testing::Sandbox;

// Both paths are relative to the sandbox's /etc, the form Etc, ReadEtc and WriteEtc take. The link
// test compares these arrays by address, so its cases must name them and not repeat the text.
constexpr char kPrivate[] = "base/rsa_private.pem";
constexpr char kPublic[] = "base/rsa_public.pem";

// The mask can only be read by setting it, so it is zero for a moment and then put back. A file
// made by another thread in between would get unmasked bits.
mode_t Umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// A newline at the end adds no empty last line: "a\nb\n" gives two lines. Body therefore looks for
// the final newline in the text itself.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The base64 body of a one-block PEM text, checked for its form on the way.
std::string Body(const std::string& pem, std::string_view label) {
  std::vector<std::string> lines = Lines(pem);
  EXPECT_GE(lines.size(), 2u);
  // EXPECT_GE reports but does not stop, and front() and back() need at least one line.
  if (lines.size() < 2) return "";
  EXPECT_EQ(lines.front(), "-----BEGIN " + std::string(label) + "-----");
  EXPECT_EQ(lines.back(), "-----END " + std::string(label) + "-----");
  EXPECT_TRUE(pem.ends_with("-----\n"));
  std::string body;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].size(), i + 2 < lines.size() ? 64u : lines[i].size()) << i;
    EXPECT_LE(lines[i].size(), 64u);
    body += lines[i];
  }
  return body;
}

// The sizes sit around the line break: 48 bytes make exactly 64 base64 characters, 47 make 64 with
// padding, and 49 spill four characters onto a second line. Size 0 gives a block without a body.
// The fixed seed makes a failure repeatable.
TEST(PemTest, BlockForm) {
  std::mt19937 rng(11);
  for (size_t size : {0, 1, 47, 48, 49, 95, 96, 97, 294, 1191}) {
    std::string der(size, '\0');
    for (char& c : der) c = static_cast<char>(rng());
    std::string pem = PemBlock("RSA PUBLIC KEY", {}, der);
    EXPECT_EQ(DecodeBase64(Body(pem, "RSA PUBLIC KEY")).value_or("?"), der) << size;
  }
  // With headers, an empty line parts them from the base64. Without headers there must be none, or
  // Body would have found a line shorter than 64 in the loop above.
  EXPECT_EQ(PemBlock("X", {{"Proc-Type", "4,ENCRYPTED"}}, "abc"),
            "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\n\nYWJj\n-----END X-----\n");
}

TEST(PemTest, WriteSetsBitsBeforeWriting) {
  testing::ScratchDir dir;
  std::string path = dir / "key.pem";
  // The old file is longer than the new text and open to all, so a leftover tail or kept bits
  // would both show.
  testing::WriteText(path, std::string(5000, 'o'), 0666);
  ASSERT_TRUE(writePemFile(path, "RSA PRIVATE KEY", {}, "key", 0600));
  EXPECT_EQ(testing::ReadText(path), PemBlock("RSA PRIVATE KEY", {}, "key"));
  // Nothing after the write touched the bits: the write itself set them.
  EXPECT_EQ(testing::ModeOf(path), 0600u);

  std::string fresh = dir / "new.pem";
  ASSERT_TRUE(writePemFile(fresh, "RSA PUBLIC KEY", {}, "k", 0644));
  EXPECT_EQ(testing::ModeOf(fresh), 0644u);

  // The new text goes to a temporary file beside the target first, so the error names that file
  // and not the path asked for.
  Status missing = writePemFile(dir / "no/such.pem", "X", {}, "k", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "open " + (dir / "no/such.pem.config_tmp") + ": no such file or directory");
}

// A sandbox in which the FTP program's own work succeeds.
struct FtpBox {
  Sandbox box;
  FtpBox() {
    // The port differs from the one in smbftpd.conf below, so finding "Port 2121" there proves
    // that the program rewrote the file.
    box.WriteEtc("xol/config/ftp.json", "{\"ftp_port\": 2121}");
    box.WriteEtc("smbftpd/smbftpd.conf", "Port 21\n");
  }
  // Standard error must stay empty here. A test that expects a warning has to call box.Run itself.
  testing::RunResult Run(bool as_nobody = false) const {
    testing::RunResult run = box.Run("zeq_ftp_cfg", {.as_nobody = as_nobody});
    EXPECT_EQ(run.err, "");
    // The FTP settings were applied after the key step, whatever it did.
    EXPECT_NE(box.ReadEtc("smbftpd/smbftpd.conf").find("Port 2121"), std::string::npos);
    return run;
  }
};

// A failing command is reported with its standard error, but the output is still returned, so the
// caller's own comparison goes on.
std::string OpensslOut(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::RunResult run = RunArgv(argv);
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// A fresh, valid 2048-bit pair: openssl checks the private key, and reads
// the public file's body, relabelled, as the same key.
void ExpectFreshPair(const Sandbox& box, const std::string& old_private) {
  std::string priv = box.ReadEtc(kPrivate);
  std::string pub = box.ReadEtc(kPublic);
  EXPECT_NE(priv, old_private);
  // The result is dropped: the call is made for the checks of form inside Body.
  Body(priv, "RSA PRIVATE KEY");
  std::string body = Body(pub, "RSA PUBLIC KEY");
  EXPECT_EQ(testing::ModeOf(box.Etc(kPrivate)), 0600u);
  EXPECT_EQ(testing::ModeOf(box.Etc(kPublic)), 0644u);

  EXPECT_EQ(OpensslOut({"rsa", "-check", "-noout", "-in", box.Etc(kPrivate)}), "RSA key ok\n");
  std::string text = OpensslOut({"rsa", "-noout", "-text", "-in", box.Etc(kPrivate)});
  EXPECT_NE(text.find("Private-Key: (2048 bit"), std::string::npos);
  EXPECT_NE(text.find("publicExponent: 65537"), std::string::npos);

  testing::ScratchDir tmp;
  std::string relabelled = tmp / "pub.pem";
  // The label tells openssl how to read the bytes, and "PUBLIC KEY" is the one that announces a
  // SubjectPublicKeyInfo. Only the label changes; the DER bytes are those of the file.
  testing::WriteText(relabelled, PemBlock("PUBLIC KEY", {}, *DecodeBase64(body)));
  std::string derived = OpensslOut({"pkey", "-in", box.Etc(kPrivate), "-pubout"});
  // The first comparison shows that the public file belongs to the private key, the second that
  // its bytes are exactly those openssl derives.
  EXPECT_EQ(OpensslOut({"pkey", "-pubin", "-in", relabelled, "-pubout"}), derived);
  EXPECT_EQ(Body(derived, "PUBLIC KEY"), body);
}

TEST(StartupKeyPairTest, MissingDirectoryAndKeys) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  FtpBox f;
  testing::RunResult run = f.Run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  // The directory's mode passes through the umask, unlike the exact bits of the key files: a umask
  // of 022 leaves 0755, one of 077 leaves 0700.
  EXPECT_EQ(testing::ModeOf(f.box.Etc("base")), 0755u & ~Umask());
  ExpectFreshPair(f.box, "");
}

TEST(StartupKeyPairTest, OneFileMissingRegeneratesBoth) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  for (const char* present : {kPrivate, kPublic}) {
    SCOPED_TRACE(present);
    FtpBox f;
    // The file that is present also has the wrong bits and old text. It must be replaced along
    // with the missing one, since half of an old pair cannot match a new half.
    f.box.WriteEtc(present, "old key\n", 0666);
    testing::RunResult run = f.Run();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    ExpectFreshPair(f.box, "old key\n");
    EXPECT_NE(f.box.ReadEtc(kPublic), "old key\n");
  }
}

TEST(StartupKeyPairTest, BothPresentKeepsThemAndFixesBits) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  FtpBox f;
  // Neither file holds a key, and the public one is empty. Being present is enough to keep them;
  // only the bits are put right.
  f.box.WriteEtc(kPrivate, "private, not even a key\n", 0666);
  f.box.WriteEtc(kPublic, "", 0600);
  ::chmod(f.box.Etc("base").c_str(), 0700);
  testing::RunResult run = f.Run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(f.box.ReadEtc(kPrivate), "private, not even a key\n");
  EXPECT_EQ(f.box.ReadEtc(kPublic), "");
  EXPECT_EQ(testing::ModeOf(f.box.Etc(kPrivate)), 0600u);
  EXPECT_EQ(testing::ModeOf(f.box.Etc(kPublic)), 0644u);
  EXPECT_EQ(testing::ModeOf(f.box.Etc("base")), 0700u);  // an existing directory is left alone
}

// The key pair is the appliance's, not the FTP settings': a run that then
// fails on its document still leaves a new pair, and a run never rewrites
// an existing one (same file, same inode), only its bits.
TEST(StartupKeyPairTest, MadeWhateverTheRunThenDoesAndNeverRewritten) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  FtpBox f;
  f.box.WriteEtc("xol/config/ftp.json", "{\"ftp_port\": \"not a number\"}");
  testing::RunResult failed = f.box.Run("zeq_ftp_cfg");
  EXPECT_EQ(failed.status, 1);
  ExpectFreshPair(f.box, "");
  struct stat before;
  ASSERT_EQ(::stat(f.box.Etc(kPrivate).c_str(), &before), 0);
  ::chmod(f.box.Etc(kPrivate).c_str(), 0640);
  f.box.WriteEtc("xol/config/ftp.json", "{\"ftp_port\": 2121}");
  EXPECT_EQ(f.Run().status, 0);
  struct stat after;
  ASSERT_EQ(::stat(f.box.Etc(kPrivate).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
}

// Clears the immutable attribute at the end, so the scratch dir can go.
struct Immutable {
  // Must stay declared before set: members are initialized in declaration order, and the
  // initializer of set runs chattr on this path.
  std::string path;
  bool set;
  explicit Immutable(std::string p)
      : path(std::move(p)), set(RunArgv({"/usr/bin/chattr", "+i", path}).status == 0) {}
  ~Immutable() {
    if (set) RunArgv({"/usr/bin/chattr", "-i", path});
  }
};

// Root passes every permission check, so "cannot write into /etc/base" is
// made in ways that hold for root too.
TEST(StartupKeyPairTest, UnwritableKeyDirectoryIsReportedAndTheRunGoesOn) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  {
    SCOPED_TRACE("/etc/base is a regular file");
    FtpBox f;
    f.box.WriteEtc("base", "not a directory\n");
    testing::RunResult run = f.Run();
    EXPECT_EQ(run.status, 0);
    // The open fails because a parent of the path is a regular file, and the message is the run's
    // only output.
    EXPECT_EQ(run.out, "open /etc/base/rsa_private.pem.config_tmp: not a directory\n");
    EXPECT_EQ(f.box.ReadEtc("base"), "not a directory\n");
  }
  {
    SCOPED_TRACE("/etc/base is immutable");
    FtpBox f;
    ::mkdir(f.box.Etc("base").c_str(), 0755);
    // Declared after f, so it is destroyed first and clears the attribute before the sandbox is
    // removed.
    Immutable guard(f.box.Etc("base"));
    // The skip leaves the whole test, so this block has to remain the last one.
    if (!guard.set) GTEST_SKIP() << "no immutable attribute on this file system";
    testing::RunResult run = f.Run();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "open /etc/base/rsa_private.pem.config_tmp: operation not permitted\n");
    EXPECT_FALSE(testing::PathExists(f.box.Etc(kPrivate)));
    EXPECT_FALSE(testing::PathExists(f.box.Etc(kPublic)));
  }
}

TEST(StartupKeyPairTest, OtherUsersChangeNothing) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  constexpr uid_t kNobody = 65534;
  {
    // The modes below let this user create the directory, so what keeps it from appearing is the
    // program's check of the user and not a refused write.
    SCOPED_TRACE("no directory, /etc open to all");
    FtpBox f;
    ::chmod(f.box.Etc("").c_str(), 0777);
    ::chmod(f.box.Etc("smbftpd").c_str(), 0777);
    ::chmod(f.box.Etc("smbftpd/smbftpd.conf").c_str(), 0666);
    testing::RunResult run = f.Run(/*as_nobody=*/true);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(testing::PathExists(f.box.Etc("base")));
  }
  {
    SCOPED_TRACE("their own files, one missing");
    FtpBox f;
    f.box.WriteEtc(kPrivate, "old\n", 0666);
    // The user owns the directory and the key, and so could generate a pair or change the bits.
    // The unchanged text and the 0666 mode show that neither was tried.
    ASSERT_EQ(::chown(f.box.Etc("base").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(f.box.Etc(kPrivate).c_str(), kNobody, kNobody), 0);
    ::chmod(f.box.Etc("smbftpd").c_str(), 0777);
    ::chmod(f.box.Etc("smbftpd/smbftpd.conf").c_str(), 0666);
    testing::RunResult run = f.Run(/*as_nobody=*/true);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(f.box.ReadEtc(kPrivate), "old\n");
    EXPECT_EQ(testing::ModeOf(f.box.Etc(kPrivate)), 0666u);
    EXPECT_FALSE(testing::PathExists(f.box.Etc(kPublic)));
  }
}

// A link planted where a key file goes, pointing at a file root may write:
// neither the key nor the key's bits reach that file.
struct KeyLinkCase {
  const char* name;
  const char* link;          // kPrivate or kPublic
  bool other_present;        // the other key file exists
  // Chosen to differ from the bits the key file would get, 0644 against 0600 for the private key
  // and the reverse for the public one, so a chmod through the link would show.
  mode_t victim_mode;
  std::string want_out;      // the key step's line on standard output
  std::string want_warning;  // a part of standard error
};

// A link counts as a present file. Generation therefore runs only in the first case, where the
// other file is missing, and only there is a line printed on standard output. Setting the bits
// refuses the link in all three, hence the warnings.
const KeyLinkCase kKeyLinkCases[] = {
    {"private key a link, public missing", kPrivate, false, 0644,
     "open /etc/base/rsa_private.pem: is a symbolic link\n",
     "WARN set key file bits failed err=\"open /etc/base/rsa_private.pem: is a symbolic link\""},
    {"private key a link, both present", kPrivate, true, 0644, "",
     "WARN set key file bits failed err=\"open /etc/base/rsa_private.pem: is a symbolic link\""},
    {"public key a link, both present", kPublic, true, 0600, "",
     "WARN set key file bits failed err=\"open /etc/base/rsa_public.pem: is a symbolic link\""},
};

TEST(StartupKeyPairTest, LinkAtAKeyFileIsNotFollowed) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  constexpr char kVictimText[] = "not a key\n";
  for (const KeyLinkCase& c : kKeyLinkCases) {
    SCOPED_TRACE(c.name);
    FtpBox f;
    f.box.WriteEtc("victim", kVictimText, c.victim_mode);
    f.box.MakeEtcDir("base");
    // The target is absolute and is resolved inside the sandboxed run, where it means the victim
    // file written above.
    ASSERT_EQ(::symlink("/etc/victim", f.box.Etc(c.link).c_str()), 0);
    const char* other = c.link == kPrivate ? kPublic : kPrivate;
    if (c.other_present) f.box.WriteEtc(other, "other key\n", 0600);
    // Not f.Run(), which would fail on the expected warning.
    testing::RunResult run = f.box.Run("zeq_ftp_cfg");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.want_out);
    if (c.want_warning.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.want_warning), std::string::npos) << run.err;
    }
    EXPECT_EQ(f.box.ReadEtc("victim"), kVictimText);
    EXPECT_EQ(testing::ModeOf(f.box.Etc("victim")), c.victim_mode);
  }
}

}  // namespace
}  // namespace zeq::keypair
