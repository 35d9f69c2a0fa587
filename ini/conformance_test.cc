// Conformance cases made independently of this code: each NAME.in is loaded,
// the seven keys of the WebDAV program are set in the default section, and
// the saved text must equal NAME.out byte for byte, or the load must fail
// with exactly the text of NAME.err.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ini/ini.h"

namespace zeq::ini {
namespace {

namespace fs = std::filesystem;

const fs::path kCaseDir = fs::path(ZEQ_SOURCE_DIR) / "testing" / "data" / "ini";

// In the order the cases' README gives.
constexpr std::pair<std::string_view, std::string_view> kSetKeys[] = {
    {"anonymity_status", "0"}, {"http_port", "8800"}, {"1024_limit_status", "0"},
    {"log_status", "0"},       {"https_port", "474"}, {"https_status", "1"},
    {"http_status", "0"},
};

std::vector<std::string> CaseNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kCaseDir, ec)) {
    if (entry.path().extension() == ".in") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(IniConformance, FolderHasCases) {
  EXPECT_FALSE(CaseNames().empty()) << "no conformance cases in " << kCaseDir;
}

class IniConformanceCase : public ::testing::TestWithParam<std::string> {};

TEST_P(IniConformanceCase, SavedTextOrLoadError) {
  fs::path base = kCaseDir / GetParam();
  bool wants_error = fs::exists(base.string() + ".err");
  ASSERT_NE(wants_error, fs::exists(base.string() + ".out"))
      << "a case has exactly one of .out and .err";

  Result<Document> doc = LoadText(Slurp(base.string() + ".in"));
  if (wants_error) {
    ASSERT_FALSE(doc.has_value()) << "loaded, but should fail";
    EXPECT_EQ(doc.error().Text(), Slurp(base.string() + ".err"));
    return;
  }
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  Section& defaults = doc->GetSection("");
  for (auto [name, value] : kSetKeys) defaults.GetKey(name).value = value;
  EXPECT_EQ(Write(*doc), Slurp(base.string() + ".out"));
}

INSTANTIATE_TEST_SUITE_P(Files, IniConformanceCase, ::testing::ValuesIn(CaseNames()),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(IniConformanceCase);

}  // namespace
}  // namespace zeq::ini
