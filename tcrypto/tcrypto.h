// Tests: tcrypto/tcrypto_test.cc,
//        zeq_cfg/zeq_seal/zeq_seal_test.cc
//
// Password sealing. A sealed value is "AGCM1:" followed by standard base64 of
// nonce (12 bytes) || AES-256-GCM ciphertext || tag (16 bytes), with no
// additional data. The key is bound to this machine and to a purpose label:
//   identity = trimmed content of /etc/machine-id, else /var/lib/dbus/machine-id
//   salt     = first 16 bytes of SHA-256(identity)
//   key      = HKDF-SHA256(ikm = identity, salt, info = label), 32 bytes
// so a value copied to another machine, or given to another purpose, does not
// open. Any text not starting with the tag is a plain value and passes
// through Open unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zeq::tcrypto {

inline constexpr std::string_view kSealTag = "AGCM1:";
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

using Key = std::array<uint8_t, kKeySize>;

// An AES-256-GCM instance bound to one key (12-byte nonce, 16-byte tag). It
// keeps no state between calls; the key is wiped when it goes.
class Aead {
 public:
  ~Aead();
  Aead(const Aead& other) = default;
  Aead& operator=(const Aead& other) = default;

  static Aead New(const Key& key);

  // ciphertext || tag of plain under nonce.
  Result<std::string> Seal(std::string_view nonce, std::string_view plain) const;
  // The plain text of ciphertext || tag, or
  // "cipher: message authentication failed".
  Result<std::string> Open(std::string_view nonce, std::string_view sealed) const;

 private:
  explicit Aead(const Key& key) : key_(key) {}
  Key key_;
};

class Sealer {
 public:
  explicit Sealer(Aead cipher) : aead(std::move(cipher)) {}

  // A plain value unchanged; a sealed one authenticated and decrypted.
  Result<std::string> Open(std::string_view value) const;
  // "AGCM1:" + base64(nonce || ciphertext || tag) with a fresh random nonce.
  Result<std::string> Seal(std::string_view plain) const;

 private:
  Aead aead;
};

// A sealer for label on this machine (the machine identity is read and the
// key derived on every call).
Result<Sealer> NewSealer(std::string_view label);

// Seals plain for label on this machine.
Result<std::string> Seal(std::string_view label, std::string_view plain);
Result<std::string> Seal(const Sealer& sealer, std::string_view plain);

// The key for label on this machine, or readMachineID's error unchanged.
Result<Key> deriveKey(std::string_view label);

// The trimmed content of the first machine identity file that has one, or
// "找不到机器 ID（/etc/machine-id）".
Result<std::string> readMachineID();

// The derivation itself, for a given identity.
Key DeriveKeyFromIdentity(std::string_view identity, std::string_view label);

// A sealer for an already derived key.
Sealer NewSealerWithKey(const Key& key);

}  // namespace zeq::tcrypto
