#include "openssl/keypair.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/base64.h"
#include "core/disk.h"
#include "core/file.h"
#include "core/log.h"
#include "utils/config/config.h"
#include "utils/fileutils.h"

namespace zeq::keypair {
namespace {

constexpr std::string_view kSuperuser = "root";
constexpr std::string_view kPrivateLabel = "RSA PRIVATE KEY";
constexpr std::string_view kPublicLabel = "RSA PUBLIC KEY";
constexpr mode_t kDirMode = 0755;
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kPublicMode = 0644;
constexpr size_t kPemLineLength = 64;

// Owners of libcrypto objects.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Error OpensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code == 0) return Error(text + " failed");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(text + ": " + buf);
}

Result<Pkey> GenerateRsa(int bits) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  // The exponent stays at its default, 65537.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_generate(ctx.get(), &key) != 1) {
    return Fail(OpensslError("generate RSA key"));
  }
  return Pkey(key);
}

// DER from one of the i2d_ encoders.
template <class Encode>
Result<std::string> Der(const EVP_PKEY* key, Encode encode, std::string_view what) {
  unsigned char* buf = nullptr;
  int len = encode(key, &buf);
  if (len <= 0) return Fail(OpensslError(what));
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  OPENSSL_clear_free(buf, static_cast<size_t>(len));
  return der;
}

void Wipe(std::string& secret) { ::explicit_bzero(secret.data(), secret.size()); }

bool IsSuperuser() {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return false;
  }
  return kSuperuser == found->pw_name;
}

void MakeKeyDir() {
  std::string dir(kKeyDir);
  while (RealDisk().Mkdir(dir.c_str(), kDirMode) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::string PemBlock(std::string_view label, const PemHeaders& headers, std::string_view der) {
  std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
  for (const auto& [name, value] : headers) pem += name + ": " + value + "\n";
  if (!headers.empty()) pem += "\n";
  std::string body = EncodeBase64(der);
  for (size_t at = 0; at < body.size(); at += kPemLineLength) {
    pem += body.substr(at, kPemLineLength) + "\n";
  }
  pem += "-----END " + std::string(label) + "-----\n";
  return pem;
}

namespace {

// The bits of an existing key file, set on the file itself and never
// through a link; a refusal is reported and changes nothing else.
void SetKeyBits(std::string_view path, mode_t mode) {
  if (!Exists(path)) return;
  if (Status st = ChmodRegular(path, mode); !st) {
    Diag(Level::kWarn, "set key file bits failed", {{"err", st.error().Text()}});
  }
}

}  // namespace

Status writePemFile(std::string_view path, std::string_view label, const PemHeaders& headers,
                    std::string_view der, mode_t perm, Disk& disk) {
  // Never through a link: whoever can write the key folder could point the
  // key file at any file root may write. A file that existed with wider bits
  // must not show the new key even for a moment.
  std::string pem = PemBlock(label, headers, der);
  Status written = ReplaceFile(path, pem, {.perm = perm, .secret = true}, disk);
  Wipe(pem);
  return written;
}

Status generateKeyPair(int bits) {
  auto key = GenerateRsa(bits);
  if (!key) return Fail(key.error());
  // i2d_PrivateKey gives the type-specific form: PKCS #1 RSAPrivateKey.
  auto priv = Der(key->get(), i2d_PrivateKey, "encode private key");
  if (!priv) return Fail(priv.error());
  Status st = writePemFile(kPrivateKeyPath, kPrivateLabel, {}, *priv, kPrivateMode);
  Wipe(*priv);
  if (!st) return st;
  auto pub = Der(key->get(), i2d_PUBKEY, "encode public key");
  if (!pub) return Fail(pub.error());
  return writePemFile(kPublicKeyPath, kPublicLabel, {}, *pub, kPublicMode);
}

Status EnsureKeyPair() {
  if (!IsSuperuser()) return {};
  MakeKeyDir();
  Status made;
  if (!Exists(kPrivateKeyPath) || !Exists(kPublicKeyPath)) made = generateKeyPair(kKeyBits);
  SetKeyBits(kPrivateKeyPath, kPrivateMode);
  SetKeyBits(kPublicKeyPath, kPublicMode);
  return made;
}

}  // namespace zeq::keypair
