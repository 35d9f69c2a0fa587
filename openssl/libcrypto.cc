/*
 * Binds the libcrypto functions by name at run time into one table of pointers, which the first
 * request builds and later requests share.
 */
#include "openssl/libcrypto.h"

#include <dlfcn.h>

#include <string>

namespace zeq::keypair {
namespace {

constexpr char kSoname[] = "libcrypto.so.3";

Error LoadError() {
  // dlerror forgets its message once read, so its result is kept.
  const char* why = ::dlerror();
  return Error(std::string("load ") + kSoname + ": " + (why != nullptr ? why : "unknown error"));
}

Result<LibCrypto> Load() {
  // Never closed: OpenSSL registers exit handlers inside the library.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail(LoadError());
  LibCrypto lib;
#define ZEQ_LIBCRYPTO_BIND(name)                                           \
  lib.name = reinterpret_cast<decltype(lib.name)>(::dlsym(handle, #name)); \
  if (lib.name == nullptr) return Fail(LoadError());
  ZEQ_LIBCRYPTO_FUNCTIONS(ZEQ_LIBCRYPTO_BIND)
#undef ZEQ_LIBCRYPTO_BIND
  return lib;
}

}  // namespace

Result<const LibCrypto*> LoadLibCrypto() {
  // A failed load is kept as well: later calls return the same error without trying again.
  static const Result<LibCrypto> loaded = Load();
  if (!loaded) return Fail(loaded.error());
  return &*loaded;
}

}  // namespace zeq::keypair
