/*
 * Derives a key from the machine's identity and a purpose label, and uses it to turn passwords
 * into printable sealed text and back. NewSealer runs the whole key path: readMachineID, then the
 * HKDF derivation, then a Sealer that owns an Aead with its own copy of the key. Aead handles only
 * raw cipher bytes and takes its nonce from the caller; Sealer adds the random nonce, the base64
 * and the text tag. Failures travel back as Result values, wrapped where the caller needs context.
 */
#include "tcrypto/tcrypto.h"

#include <nettle/gcm.h>
#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>
#include <string.h>
#include <sys/random.h>

#include <cerrno>

#include "core/file.h"
#include "core/text.h"
#include "core/base64.h"

// Nettle rather than a larger library: the programs run once per settings
// change, and a library that loads providers and reads its own configuration
// at start-up would cost many times the work of the whole run.

namespace zeq::tcrypto {
namespace {

constexpr std::string_view kMachineIdPaths[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
constexpr std::string_view kNoMachineId = "找不到机器 ID（/etc/machine-id）";
constexpr std::string_view kAuthFailed = "cipher: message authentication failed";
constexpr std::string_view kBadNonce = "cipher: incorrect nonce length given to GCM";
constexpr size_t kSaltSize = 16;

// The buffers and the key handed to Nettle are sized by the header's constants, so a mismatch must
// stop the build.
static_assert(kTagSize == GCM_DIGEST_SIZE && kKeySize == AES256_KEY_SIZE);

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* Bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// Clears the object's own bytes, which suits arrays, Key and cipher contexts. A std::string may
// keep its text on the heap, so strings are cleared through data() and size() instead.
template <class T>
void Wipe(T& secret) {
  ::explicit_bzero(&secret, sizeof secret);
}

// Nettle's HKDF takes its MAC as untyped callbacks; these give it HMAC-SHA256
// with the exact signatures it calls.
void HmacUpdate(void* ctx, size_t length, const uint8_t* data) {
  hmac_sha256_update(static_cast<hmac_sha256_ctx*>(ctx), length, data);
}
void HmacDigest(void* ctx, size_t length, uint8_t* digest) {
  hmac_sha256_digest(static_cast<hmac_sha256_ctx*>(ctx), length, digest);
}

// Asking the digest for 16 bytes yields the first half of the SHA-256. The salt depends on the
// identity alone, so it needs no storage.
void SaltOf(std::string_view identity, uint8_t (&salt)[kSaltSize]) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, identity.size(), Bytes(identity));
  sha256_digest(&ctx, kSaltSize, salt);
}

Key Hkdf(std::string_view ikm, std::string_view info) {
  uint8_t salt[kSaltSize];
  SaltOf(ikm, salt);
  hmac_sha256_ctx mac;
  hmac_sha256_set_key(&mac, sizeof salt, salt);
  uint8_t prk[SHA256_DIGEST_SIZE];
  hkdf_extract(&mac, HmacUpdate, HmacDigest, SHA256_DIGEST_SIZE, ikm.size(), Bytes(ikm), prk);
  // The extract step ran keyed with the salt; expand must run keyed with its result. Without this
  // second keying the derived key would differ and existing sealed values would no longer open.
  hmac_sha256_set_key(&mac, sizeof prk, prk);
  Key key;
  hkdf_expand(&mac, HmacUpdate, HmacDigest, SHA256_DIGEST_SIZE, info.size(), Bytes(info),
              key.size(), key.data());
  Wipe(prk);
  Wipe(mac);
  return key;
}

// A GCM state keyed and positioned at nonce; the caller wipes it after use.
void StartCipher(gcm_aes256_ctx& ctx, const Key& key, std::string_view nonce) {
  gcm_aes256_set_key(&ctx, key.data());
  gcm_aes256_set_iv(&ctx, nonce.size(), Bytes(nonce));
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from got
  // until all n are filled.
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail("getrandom: " + ErrnoText(errno));
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace

Aead::~Aead() { Wipe(key_); }

Aead Aead::New(const Key& key) { return Aead(key); }

// The nonce must not repeat under one key, or GCM loses its protection. Sealer::Seal meets this by
// drawing a random one each time.
Result<std::string> Aead::Seal(std::string_view nonce, std::string_view plain) const {
  if (nonce.size() != kNonceSize) return Fail(std::string(kBadNonce));
  gcm_aes256_ctx ctx;
  StartCipher(ctx, key_, nonce);
  std::string out(plain.size() + kTagSize, '\0');
  gcm_aes256_encrypt(&ctx, plain.size(), Bytes(out), Bytes(plain));
  // The tag covers the ciphertext processed so far, so it is taken after encryption and written
  // right behind it: 4 plain bytes give 20 bytes.
  gcm_aes256_digest(&ctx, kTagSize, Bytes(out) + plain.size());
  Wipe(ctx);
  return out;
}

Result<std::string> Aead::Open(std::string_view nonce, std::string_view sealed) const {
  if (nonce.size() != kNonceSize) return Fail(std::string(kBadNonce));
  // Keeps the subtraction below from wrapping around. Exactly 16 bytes is valid and means an empty
  // plain text.
  if (sealed.size() < kTagSize) return Fail(std::string(kAuthFailed));
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  gcm_aes256_ctx ctx;
  StartCipher(ctx, key_, nonce);
  std::string plain(body.size(), '\0');
  gcm_aes256_decrypt(&ctx, body.size(), Bytes(plain), Bytes(body));
  uint8_t tag[kTagSize];
  gcm_aes256_digest(&ctx, kTagSize, tag);
  Wipe(ctx);
  // memeql_sec takes the same time wherever the tags differ, so timing does not tell how many
  // bytes matched.
  if (!memeql_sec(tag, Bytes(sealed) + body.size(), kTagSize)) {
    // Never hand out bytes that failed authentication.
    ::explicit_bzero(plain.data(), plain.size());
    return Fail(std::string(kAuthFailed));
  }
  return plain;
}

Result<std::string> Sealer::Open(std::string_view value) const {
  if (!value.starts_with(kSealTag)) return std::string(value);
  auto raw = DecodeBase64(value.substr(kSealTag.size()));
  if (!raw) return Fail(Error::Wrap("解析密文 base64", raw.error()));
  // The least is 12 + 16 = 28 bytes, an empty password. The check also keeps the substr calls
  // below within range.
  if (raw->size() < kNonceSize + kTagSize) return Fail("密文长度不足");
  std::string_view bytes = *raw;
  // bytes is a view into raw, so raw may be cleared only after this call has returned its own
  // string.
  auto plain = aead.Open(bytes.substr(0, kNonceSize), bytes.substr(kNonceSize));
  ::explicit_bzero(raw->data(), raw->size());
  if (!plain) return Fail(Error::Wrap("解密失败（机器 ID 不匹配？）", plain.error()));
  return plain;
}

Result<std::string> Sealer::Seal(std::string_view plain) const {
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  auto sealed = aead.Seal(*nonce, plain);
  if (!sealed) return std::unexpected(sealed.error());
  // The nonce goes first because Open splits at a fixed offset. A 4-byte password gives 32 bytes,
  // 44 base64 characters and 50 with the tag.
  return std::string(kSealTag) + EncodeBase64(*nonce + *sealed);
}

Result<std::string> readMachineID() {
  // An unreadable file and a blank one are both skipped, so the error appears only when neither
  // path yields an ID.
  for (std::string_view path : kMachineIdPaths) {
    auto content = ReadFile(path);
    if (!content) continue;
    std::string_view id = TrimSpace(*content);
    if (!id.empty()) return std::string(id);
  }
  return Fail(std::string(kNoMachineId));
}

Key DeriveKeyFromIdentity(std::string_view identity, std::string_view label) {
  return Hkdf(identity, label);
}

Result<Key> deriveKey(std::string_view label) {
  auto identity = readMachineID();
  if (!identity) return std::unexpected(identity.error());
  Key key = DeriveKeyFromIdentity(*identity, label);
  ::explicit_bzero(identity->data(), identity->size());
  return key;
}

Sealer NewSealerWithKey(const Key& key) { return Sealer(Aead::New(key)); }

Result<Sealer> NewSealer(std::string_view label) {
  auto key = deriveKey(label);
  if (!key) return std::unexpected(key.error());
  auto sealer = NewSealerWithKey(*key);
  // The sealer already holds its own copy of the key, so clearing this one leaves it usable.
  Wipe(*key);
  return sealer;
}

Result<std::string> Seal(const Sealer& sealer, std::string_view plain) {
  return sealer.Seal(plain);
}

Result<std::string> Seal(std::string_view label, std::string_view plain) {
  auto sealer = NewSealer(label);
  if (!sealer) return std::unexpected(sealer.error());
  return sealer->Seal(plain);
}

}  // namespace zeq::tcrypto
