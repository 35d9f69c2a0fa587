// The keys of a settings document as its owner documents them, each with the
// JSON type its field takes, and a check that decoding refuses every other
// type there, naming the key. The tests write their key lists out by hand:
// a key misspelt in a decoder's table is then ignored by the decoder, the
// document with the wrong type decodes, and the check fails.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "testing/sandbox.h"

namespace zeq::testing {

enum class JsonKind { kUnsigned8, kUnsigned16, kUnsigned64, kBoolean, kText, kTexts };

struct DocumentedKey {
  std::string_view key;
  JsonKind kind;
};

// The error text of decoding for a document, or nullopt when it decoded.
using DecodeError = std::function<std::optional<std::string>(const std::string& json)>;

// The DecodeError of a loader that reads the document from a path: each
// document goes to a scratch file first.
template <class Loader>
DecodeError LoadedBy(Loader load) {
  return [load](const std::string& json) -> std::optional<std::string> {
    ScratchDir dir;
    WriteText(dir / "settings.json", json);
    auto loaded = load(dir / "settings.json");
    if (loaded) return std::nullopt;
    return loaded.error().Text();
  };
}

// Which wrong values each key is given: one of every JSON type its field
// does not take, or only the first of them (for decoders that are reached
// through a whole program run).
enum class WrongValues { kEveryType, kOne };

// For every key and each of its wrong values, decodes a document holding
// that key alone with that value, and expects the decoder's text:
// json: field "<key>": want <the field's type>.
void ExpectWrongTypesRefused(std::span<const DocumentedKey> keys, const DecodeError& decode,
                             WrongValues values = WrongValues::kEveryType);

// ftp.json's keys, as the FTP settings document them: read by two programs
// (FTP and SFTP), each with its own decoder.
inline constexpr DocumentedKey kFtpDocumentKeys[] = {
    {"status", JsonKind::kUnsigned8},
    {"port_range_st", JsonKind::kUnsigned16},
    {"port_range_en", JsonKind::kUnsigned16},
    {"ftp_port", JsonKind::kUnsigned16},
    {"sftp_status", JsonKind::kUnsigned8},
    {"sftp_port", JsonKind::kUnsigned16},
    {"max_connection", JsonKind::kUnsigned64},
    {"max_connection_per_ip", JsonKind::kUnsigned64},
    {"using_utf_8_status", JsonKind::kUnsigned8},
    {"en_log_status", JsonKind::kUnsigned8},
};

}  // namespace zeq::testing
