// Tests: utils/config/md5_test.cc
//
// MD5 over data given in pieces, for checking that a replaced file reads back
// as it was meant. A check against accidents, not against an adversary.
#pragma once

#include <nettle/md5.h>

#include <string>
#include <string_view>

namespace zeq {

class Md5 {
 public:
  Md5() { md5_init(&ctx_); }

  void Update(std::string_view data);

  // The digest of everything given so far as 32 lower-case hexadecimal
  // digits; the state starts over afterwards.
  std::string HexDigest();

 private:
  md5_ctx ctx_;
};

}  // namespace zeq
