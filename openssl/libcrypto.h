// Tests: openssl/keypair_test.cc
//
// The system's libcrypto, loaded only when a key pair must be made. Merely
// linking it costs every start of the FTP program about 2.7 M instructions of
// dynamic relocation, ten times the rest of a run, while keys are generated
// once in the appliance's life. The function types come from the OpenSSL
// headers, so a mismatch is a compile error, not a crash.
#pragma once

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "core/error.h"

static_assert(OPENSSL_VERSION_MAJOR == 3, "the loader names libcrypto.so.3");

namespace zeq::keypair {

#define ZEQ_LIBCRYPTO_FUNCTIONS(X)                                                          \
  X(EVP_PKEY_CTX_new_from_name)                                                             \
  X(EVP_PKEY_CTX_free) X(EVP_PKEY_keygen_init) X(EVP_PKEY_CTX_set_rsa_keygen_bits)          \
  X(EVP_PKEY_generate) X(EVP_PKEY_free) X(i2d_PrivateKey) X(i2d_PUBKEY) X(CRYPTO_clear_free) \
  X(ERR_get_error) X(ERR_error_string_n) X(ERR_clear_error)

struct LibCrypto {
#define ZEQ_LIBCRYPTO_POINTER(name) decltype(&::name) name = nullptr;
  ZEQ_LIBCRYPTO_FUNCTIONS(ZEQ_LIBCRYPTO_POINTER)
#undef ZEQ_LIBCRYPTO_POINTER
};

// Loads libcrypto.so.3 on the first call and keeps it loaded; the error
// reads "load libcrypto.so.3: <reason>".
Result<const LibCrypto*> LoadLibCrypto();

}  // namespace zeq::keypair
