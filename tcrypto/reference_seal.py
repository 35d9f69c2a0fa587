#!/usr/bin/env python3
"""An independent implementation of the sealed-value format, for the tests.

  reference_seal.py key  IDENTITY_HEX LABEL            -> key as hex
  reference_seal.py seal IDENTITY_HEX LABEL PLAIN_HEX  -> AGCM1:... value
  reference_seal.py open IDENTITY_HEX LABEL VALUE      -> plain text as hex
"""
import base64
import hashlib
import os
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

TAG = "AGCM1:"


def key_for(identity: bytes, label: str) -> bytes:
    salt = hashlib.sha256(identity).digest()[:16]
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt,
                info=label.encode()).derive(identity)


def main(argv):
    op, identity, label = argv[1], bytes.fromhex(argv[2]), argv[3]
    key = key_for(identity, label)
    if op == "key":
        print(key.hex())
    elif op == "seal":
        nonce = os.urandom(12)
        sealed = nonce + AESGCM(key).encrypt(nonce, bytes.fromhex(argv[4]), None)
        print(TAG + base64.b64encode(sealed).decode())
    elif op == "open":
        raw = base64.b64decode(argv[4][len(TAG):])
        print(AESGCM(key).decrypt(raw[:12], raw[12:], None).hex())
    else:
        sys.exit("unknown operation " + op)


if __name__ == "__main__":
    main(sys.argv)
