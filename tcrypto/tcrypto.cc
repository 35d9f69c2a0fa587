#include "tcrypto/tcrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "core/file.h"
#include "core/text.h"
#include "tcrypto/base64.h"

namespace zeq::tcrypto {
namespace {

constexpr std::string_view kMachineIdPaths[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
constexpr std::string_view kNoMachineId = "找不到机器 ID（/etc/machine-id）";
constexpr std::string_view kAuthFailed = "cipher: message authentication failed";
constexpr size_t kSaltSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The oldest queued OpenSSL error as text; the queue is emptied.
Error OpensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what) + " failed");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(buf);
}

const unsigned char* Bytes(std::string_view s) {
  static const unsigned char kEmpty[1] = {0};
  return s.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

// The programs run once and exit: OpenSSL's clean-up at exit would only
// spend about a tenth of a run. Must come before any other OpenSSL call.
void InitOpenssl() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

bool FitsInt(std::string_view s) { return s.size() <= static_cast<size_t>(INT_MAX); }

Result<std::string> SaltOf(std::string_view identity) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(Bytes(identity), identity.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return Fail(OpensslError("SHA-256"));
  }
  return std::string(reinterpret_cast<const char*>(digest), kSaltSize);
}

Result<Key> Hkdf(std::string_view ikm, std::string_view salt, std::string_view info) {
  std::unique_ptr<EVP_KDF, CtxFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return Fail(OpensslError("HKDF fetch"));
  std::unique_ptr<EVP_KDF_CTX, CtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Fail(OpensslError("HKDF context"));
  char digest[] = "SHA256";
  auto octets = [](const char* name, std::string_view s) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(Bytes(s)), s.size());
  };
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, ikm),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  Key key;
  if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1) {
    OPENSSL_cleanse(key.data(), key.size());
    return Fail(OpensslError("HKDF derive"));
  }
  return key;
}

// A context ready for one encryption or decryption under key and nonce.
Result<CipherCtx> StartCipher(const Key& key, std::string_view nonce, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(OpensslError("cipher context"));
  if (nonce.size() != kNonceSize) return Fail("cipher: incorrect nonce length given to GCM");
  if (EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), Bytes(nonce), encrypt ? 1 : 0,
                         nullptr) != 1) {
    return Fail(OpensslError("cipher init"));
  }
  return ctx;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail("getrandom: " + ErrnoText(errno));
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace

Aead::~Aead() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<Aead> Aead::New(const Key& key) {
  InitOpenssl();
  // Keying a context once up front surfaces a missing cipher here, where the
  // caller expects it, rather than at the first Open.
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nullptr, nullptr) != 1) {
    return Fail(Error::Wrap("aes.NewCipher", OpensslError("AES-256")));
  }
  if (EVP_CIPHER_CTX_get_iv_length(ctx.get()) != static_cast<int>(kNonceSize)) {
    return Fail(Error::Wrap("cipher.NewGCM", Error("unexpected GCM nonce size")));
  }
  return Aead(key);
}

Result<std::string> Aead::Seal(std::string_view nonce, std::string_view plain) const {
  if (!FitsInt(plain)) return Fail("cipher: message too large for GCM");
  auto ctx = StartCipher(key_, nonce, true);
  if (!ctx) return std::unexpected(ctx.error());
  std::string out(plain.size() + kTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx->get(), dst, &len, Bytes(plain), static_cast<int>(plain.size())) != 1) {
    return Fail(OpensslError("encrypt"));
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx->get(), dst + len, &tail) != 1) return Fail(OpensslError("encrypt"));
  OSSL_PARAM get_tag[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, dst + plain.size(), kTagSize),
      OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_get_params(ctx->get(), get_tag) != 1) return Fail(OpensslError("GCM tag"));
  return out;
}

Result<std::string> Aead::Open(std::string_view nonce, std::string_view sealed) const {
  if (sealed.size() < kTagSize || !FitsInt(sealed)) return Fail(std::string(kAuthFailed));
  auto ctx = StartCipher(key_, nonce, false);
  if (!ctx) return std::unexpected(ctx.error());
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(body.size()));
  std::string plain(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  bool ok = body.empty() || EVP_DecryptUpdate(ctx->get(), dst, &len, Bytes(body),
                                              static_cast<int>(body.size())) == 1;
  OSSL_PARAM set_tag[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), kTagSize),
      OSSL_PARAM_construct_end()};
  ok = ok && EVP_CIPHER_CTX_set_params(ctx->get(), set_tag) == 1;
  int tail = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx->get(), dst + len, &tail) == 1;
  if (!ok) {
    // Never hand out bytes that failed authentication.
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    return Fail(std::string(kAuthFailed));
  }
  return plain;
}

Result<std::string> Sealer::Open(std::string_view value) const {
  if (!value.starts_with(kSealTag)) return std::string(value);
  auto raw = DecodeBase64(value.substr(kSealTag.size()));
  if (!raw) return Fail(Error::Wrap("解析密文 base64", raw.error()));
  if (raw->size() < kNonceSize + kTagSize) return Fail("密文长度不足");
  std::string_view bytes = *raw;
  auto plain = aead.Open(bytes.substr(0, kNonceSize), bytes.substr(kNonceSize));
  if (!plain) return Fail(Error::Wrap("解密失败（机器 ID 不匹配？）", plain.error()));
  return plain;
}

Result<std::string> Sealer::Seal(std::string_view plain) const {
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  auto sealed = aead.Seal(*nonce, plain);
  if (!sealed) return std::unexpected(sealed.error());
  return std::string(kSealTag) + EncodeBase64(*nonce + *sealed);
}

Result<std::string> readMachineID() {
  for (std::string_view path : kMachineIdPaths) {
    auto content = ReadFile(path);
    if (!content) continue;
    std::string_view id = TrimSpace(*content);
    if (!id.empty()) return std::string(id);
  }
  return Fail(std::string(kNoMachineId));
}

Result<Key> DeriveKeyFromIdentity(std::string_view identity, std::string_view label) {
  InitOpenssl();
  auto salt = SaltOf(identity);
  if (!salt) return Fail(Error::Wrap("HKDF", salt.error()));
  auto key = Hkdf(identity, *salt, label);
  if (!key) return Fail(Error::Wrap("HKDF", key.error()));
  return key;
}

Result<Key> deriveKey(std::string_view label) {
  auto identity = readMachineID();
  if (!identity) return std::unexpected(identity.error());
  return DeriveKeyFromIdentity(*identity, label);
}

Result<Sealer> NewSealerWithKey(const Key& key) {
  auto aead = Aead::New(key);
  if (!aead) return std::unexpected(aead.error());
  return Sealer(std::move(*aead));
}

Result<Sealer> NewSealer(std::string_view label) {
  auto key = deriveKey(label);
  if (!key) return std::unexpected(key.error());
  auto sealer = NewSealerWithKey(*key);
  OPENSSL_cleanse(key->data(), key->size());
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
