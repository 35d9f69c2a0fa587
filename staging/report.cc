/*
 * Turns install steps into items and renders those as plain lines or as one JSON object. Items
 * decides which steps count and whether a diff may be shown; ItemLines and ReportJson render the
 * items they are given without filtering again. No state is kept between calls, and the rendered
 * text is returned for the caller to write.
 */
#include "staging/report.h"

#include <nlohmann/json.hpp>

#include "staging/udiff.h"

namespace zeq::staging {
namespace {

using Json = nlohmann::ordered_json;

const char* KindName(Item::Kind kind) {
  switch (kind) {
    case Item::Kind::kChange:
      return "change";
    case Item::Kind::kCreate:
      return "create";
    case Item::Kind::kRun:
      return "run";
  }
  // The switch has no default, so a compiler can warn when a new enumerator lacks a name; this
  // line only catches values outside the enum.
  return "change";
}

const char* StateName(CheckState state) {
  switch (state) {
    case CheckState::kPassed:
      return "passed";
    case CheckState::kRefused:
      return "refused";
    case CheckState::kInconclusive:
      return "inconclusive";
    case CheckState::kSkipped:
      return "skipped";
    case CheckState::kNone:
      return "none";
    case CheckState::kUnavailable:
      return "unavailable";
  }
  return "unavailable";
}

const char* ClassName(ErrorClass c) {
  switch (c) {
    case ErrorClass::kSettings:
      return "settings";
    case ErrorClass::kRefused:
      return "refused";
    case ErrorClass::kBusy:
      return "busy";
    case ErrorClass::kSystem:
      return "system";
  }
  return "system";
}

// A refusal's text is "CHECKER: rejected ...:\nWHAT IT SAID"; what it said
// is given apart, so that a caller can show it alone.
Json ErrorJson(const Error& error, bool usage, const std::string& checker_output) {
  Json e = Json::object();
  e["class"] = usage ? "usage" : ClassName(error.Class());
  std::string message = error.Text();
  // Only a usage error loses its line feed, and only one: "bad flag\n\n" becomes "bad flag\n".
  if (usage && message.ends_with('\n')) message.pop_back();
  e["message"] = message;
  e["checker_output"] = checker_output;
  return e;
}

Json ItemJson(const Item& item) {
  Json j = Json::object();
  j["kind"] = KindName(item.kind);
  // The command stays an array, so a word containing spaces keeps its bounds; ItemLines passes it
  // through Words into one string instead.
  if (item.kind == Item::Kind::kRun) {
    j["command"] = item.command;
  } else {
    j["path"] = item.path;
  }
  if (item.diff) j["diff"] = *item.diff;
  return j;
}

}  // namespace

std::vector<Item> Items(const std::vector<Step>& steps, const std::vector<std::string>& secrets,
                        bool diff) {
  std::vector<Item> items;
  for (const Step& step : steps) {
    if (const Effect* effect = std::get_if<Effect>(&step)) {
      items.push_back({.kind = Item::Kind::kRun, .command = effect->words});
      continue;
    }
    const FileStep& file = std::get<FileStep>(step);
    if (file.candidate.is_dir || !file.changed) continue;  // a folder comes with its file
    Item item{.kind = file.existed ? Item::Kind::kChange : Item::Kind::kCreate,
              .path = file.candidate.path};
    // A secret's item still names its path but gets no diff, which would print its content. For
    // "/etc/x.conf" the labels are "a/etc/x.conf" and "b/etc/x.conf"; a file that did not exist
    // has "/dev/null" as its old side.
    if (diff && !Listed(secrets, file.candidate.path)) {
      item.diff = UnifiedDiff(file.existed ? "a" + file.candidate.path : "/dev/null",
                              "b" + file.candidate.path, file.old_content, file.candidate.content);
    }
    items.push_back(std::move(item));
  }
  return items;
}

bool ChangesAFile(const std::vector<Item>& items) {
  for (const Item& item : items) {
    if (item.kind != Item::Kind::kRun) return true;
  }
  return false;
}

std::string ItemLines(const std::vector<Item>& items) {
  std::string out;
  for (const Item& item : items) {
    out += std::string(KindName(item.kind)) + " " +
           (item.kind == Item::Kind::kRun ? Words(item.command) : item.path) + "\n";
    if (item.diff) out += *item.diff;
  }
  return out;
}

std::string ReportJson(const Outcome& outcome) {
  const Report& report = outcome.report;
  Json j = Json::object();
  j["program"] = outcome.program;
  j["preview"] = outcome.preview;
  j["ok"] = outcome.error == nullptr;
  // A failed run gives false even when items were already listed. In a preview, true means that a
  // file would change; commands alone leave it false.
  j["changed"] = outcome.error == nullptr && ChangesAFile(report.items);
  Json check = Json::object();
  check["state"] = StateName(report.check);
  check["checker"] = outcome.checker.empty() ? Json(nullptr) : Json(Words(outcome.checker));
  j["check"] = check;
  Json items = Json::array();
  for (const Item& item : report.items) items.push_back(ItemJson(item));
  j["items"] = items;
  j["warnings"] = report.warnings;
  if (outcome.error != nullptr) {
    std::string said;
    if (outcome.error->Class() == ErrorClass::kRefused && report.check == CheckState::kRefused) {
      const std::string& text = outcome.error->Text();
      if (size_t nl = text.find('\n'); nl != std::string::npos) said = text.substr(nl + 1);
    }
    j["error"] = ErrorJson(*outcome.error, outcome.usage, said);
  }
  // Invalid UTF-8 (a checker's own bytes, a path) is replaced, never thrown.
  try {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  } catch (const std::exception&) {
    // Put together without Json, so program goes in unescaped and must hold no quote, backslash or
    // control character.
    return "{\"program\":\"" + std::string(outcome.program) +
           "\",\"ok\":false,\"error\":{\"class\":\"system\",\"message\":\"out of memory\"}}\n";
  }
}

}  // namespace zeq::staging
