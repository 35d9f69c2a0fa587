#include "zeq_cfg/zeq_samba_cfg/customize.h"

#include "core/text.h"
#include "ini/ini.h"
#include "utils/config/config.h"
#include "zeq_cfg/zeq_samba_cfg/options.h"
#include "zeq_cfg/zeq_samba_cfg/value_check.h"

namespace zeq::samba {
namespace {

constexpr std::string_view kGlobalSection = "Global";

}  // namespace

std::optional<std::pair<std::string, std::string>> SplitCustomizeEntry(std::string_view text) {
  if (LineHazard(text)) return std::nullopt;
  text = TrimSpace(text);
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string key(TrimSpace(text.substr(0, eq)));
  if (key.empty()) return std::nullopt;
  return std::pair{std::move(key), std::string(TrimSpace(text.substr(eq + 1)))};
}

void setCustomizeConf(const std::vector<std::string>& entries) {
  auto loaded = ini::Load(kCustomizePath);
  ini::Document doc = loaded ? std::move(*loaded) : ini::Document();
  doc.DeleteSection(kGlobalSection);
  ini::Section& global = doc.GetSection(kGlobalSection);
  for (const std::string& text : entries) {
    auto entry = SplitCustomizeEntry(text);
    if (entry) global.GetKey(entry->first).value = std::move(entry->second);
  }
  // A failed save has its own diagnostic; the caller goes on regardless.
  (void)IniLoadSaveTo(kCustomizePath, doc);
}

}  // namespace zeq::samba
