// Tests: openssl/keypair_test.cc
//
// The appliance's RSA key pair in /etc/base. Every start of the FTP program
// by "root" makes sure both files exist, generating a new 2048-bit pair when
// either is missing, and sets their permission bits. The step never stops
// the program: its caller reports a failure as one line (on standard output
// in a real run, where it always was).
//
// The public key file is labelled "RSA PUBLIC KEY" but holds a
// SubjectPublicKeyInfo, not the PKCS #1 form that label usually announces;
// the readers of the file expect exactly that.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/disk.h"
#include "core/error.h"

namespace zeq::keypair {

inline constexpr std::string_view kKeyDir = "/etc/base";
inline constexpr std::string_view kPrivateKeyPath = "/etc/base/rsa_private.pem";
inline constexpr std::string_view kPublicKeyPath = "/etc/base/rsa_public.pem";
inline constexpr int kKeyBits = 2048;

using PemHeaders = std::vector<std::pair<std::string, std::string>>;

// The start-up step; returns why the pair could not be made, if it could not.
Status EnsureKeyPair();

// Generates an RSA key of bits and writes the private, then the public key
// file; stops at the first failure.
Status generateKeyPair(int bits);

// Replaces path with one PEM block through the verified replacement: the
// file ends with exactly perm, has those bits before the key is in it, and
// a symbolic link at path is refused.
Status writePemFile(std::string_view path, std::string_view label, const PemHeaders& headers,
                    std::string_view der, mode_t perm, Disk& disk = RealDisk());

// The PEM text: begin line, headers, base64 of der in lines of 64, end line.
std::string PemBlock(std::string_view label, const PemHeaders& headers, std::string_view der);

}  // namespace zeq::keypair
