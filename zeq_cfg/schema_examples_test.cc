// Every example document of the settings schemas (schema/*.schema.json) given
// to each program that reads that document, run as built in the sandbox over
// the sample appliance's files (demo/etc). An example that a program refuses
// is a wrong example, or a schema that promises what the program does not
// take.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/sandbox.h"

namespace zeq {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::RunResult;
using testing::Sandbox;

constexpr char kSchemaDir[] = ZEQ_SOURCE_DIR "/schema";
constexpr char kDemoEtc[] = ZEQ_SOURCE_DIR "/demo/etc";
constexpr std::string_view kSealedTag = "AGCM1:";
constexpr char kSealLabel[] = "rsync/v1/password";
constexpr char kPassword[] = "example password";

struct Document {
  std::string_view name;  // under /etc/xol/config/
  std::vector<std::string_view> programs;
};

const Document kDocuments[] = {
    {"ftp.json", {"zeq_ftp_cfg", "zeq_sftp_cfg"}},
    {"smb.json", {"zeq_samba_cfg"}},
    {"webdev.json", {"zeq_webdav_cfg"}},
    {"routine.json", {"zeq_nginx_cfg"}},
    {"rsync.json", {"zeq_rsync_cfg"}},
};

// The examples of the document's schema; an unreadable schema, or one
// without examples, fails the test.
std::vector<Json> Examples(std::string_view document) {
  std::string name(document.substr(0, document.rfind('.')));
  std::string path = std::string(kSchemaDir) + "/" + name + ".schema.json";
  Json schema = Json::parse(testing::ReadText(path), nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(schema.is_object()) << path << " is no JSON object";
  if (!schema.is_object()) return {};
  auto examples = schema.find("examples");
  EXPECT_TRUE(examples != schema.end() && examples->is_array() && !examples->empty())
      << path << " has no examples";
  if (examples == schema.end() || !examples->is_array()) return {};
  return examples->get<std::vector<Json>>();
}

// The sample appliance's /etc, every file with its bits.
void CopyDemoEtc(const Sandbox& box) {
  std::error_code ec;
  size_t copied = 0;
  for (auto it = fs::recursive_directory_iterator(kDemoEtc, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string from = it->path().string();
    box.WriteEtc(fs::relative(it->path(), kDemoEtc, ec).string(), testing::ReadText(from),
                 testing::ModeOf(from));
    ++copied;
  }
  ASSERT_FALSE(ec) << kDemoEtc << ": " << ec.message();
  ASSERT_GT(copied, 0u) << "nothing in " << kDemoEtc;
}

// kPassword sealed by the built zeq_seal for the sandbox's machine.
std::string SealInSandbox(const Sandbox& box) {
  box.WriteEtc("seal-input", kPassword);
  RunResult run = box.Run("zeq_seal", {.stdin_path = box.Etc("seal-input"), .args = {kSealLabel}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with(kSealedTag)) << run.out;
  return run.out.substr(0, run.out.find('\n'));
}

// A sealed password opens only on the machine it was sealed for: an
// example's sealed pwd shows the form, and this run's sandbox gets its own
// password sealed in its place. Returns the password the secrets file must
// then hold, or nothing when the example's pwd is not sealed.
std::optional<std::string> ResealPassword(const Sandbox& box, Json& example) {
  auto pwd = example.find("pwd");
  if (pwd == example.end() || !pwd->is_string()) return std::nullopt;
  if (!pwd->get_ref<const std::string&>().starts_with(kSealedTag)) return std::nullopt;
  *pwd = SealInSandbox(box);
  return kPassword;
}

TEST(SchemaExamples, EveryExampleRunsEveryProgramThatReadsIt) {
  if (!testing::CanUseNamespaces()) GTEST_SKIP();
  for (const Document& doc : kDocuments) {
    std::vector<Json> examples = Examples(doc.name);
    for (size_t i = 0; i < examples.size(); ++i) {
      for (std::string_view program : doc.programs) {
        SCOPED_TRACE(std::string(program) + " on example " + std::to_string(i) + " of " +
                     std::string(doc.name));
        Sandbox box;
        CopyDemoEtc(box);
        box.Stub("systemctl");  // the FTP program restarts the logger
        box.Stub("iniparse");   // the web front-end program records its port
        Json example = examples[i];
        std::optional<std::string> password = ResealPassword(box, example);
        box.WriteEtc("xol/config/" + std::string(doc.name), example.dump(2));
        RunResult run = box.Run(program);
        EXPECT_EQ(run.status, 0) << run.err;
        if (password && run.status == 0) {
          const Json& users = example["auth_users"];
          EXPECT_EQ(box.ReadEtc("rsyncd.passwd"),
                    (users.is_string() ? users.get<std::string>() : "") + ":" + *password);
        }
      }
    }
  }
}

}  // namespace
}  // namespace zeq
