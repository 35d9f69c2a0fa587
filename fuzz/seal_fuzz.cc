// The sealed-value opener: a value without the seal tag passes unchanged;
// a tagged one opens or fails cleanly, and what opens seals and opens back
// to itself. Half the inputs are wrapped as tag + base64 so that the fuzzer
// also reaches the cipher past the base64 layer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "tcrypto/tcrypto.h"

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

const zeq::tcrypto::Sealer& FixedSealer() {
  static const zeq::tcrypto::Sealer sealer = zeq::tcrypto::NewSealerWithKey(
      zeq::tcrypto::DeriveKeyFromIdentity("fuzz-machine", "fuzz/v1/label"));
  return sealer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string value = data[0] & 1 ? std::string(zeq::tcrypto::kSealTag) + zeq::EncodeBase64(rest)
                                  : std::string(rest);
  const zeq::tcrypto::Sealer& sealer = FixedSealer();
  zeq::Result<std::string> sealed_rest = sealer.Seal(rest);
  zeq::Result<std::string> opened_rest = sealed_rest ? sealer.Open(*sealed_rest) : sealed_rest;
  if (!opened_rest || *opened_rest != rest) Die("a sealed value does not open to its plain text");
  zeq::Result<std::string> opened = sealer.Open(value);
  if (!value.starts_with(zeq::tcrypto::kSealTag)) {
    if (!opened || *opened != value) Die("a plain value did not pass unchanged");
    return 0;
  }
  if (!opened) return 0;
  zeq::Result<std::string> sealed = sealer.Seal(*opened);
  if (!sealed) Die("an opened value cannot be sealed again");
  zeq::Result<std::string> reopened = sealer.Open(*sealed);
  if (!reopened || *reopened != *opened) Die("a sealed value does not open to its plain text");
  return 0;
}
