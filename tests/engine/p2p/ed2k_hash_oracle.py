#!/usr/bin/python3
"""Independent ed2k hashes of a file, with OpenSSL's MD4 (legacy provider).

  ed2k_hash_oracle.py FILE  -> the part hashes (hex, one a line), then a
                               line "ed2k <hex>" with the file's ed2k hash

Parts are 9,728,000 bytes. A file of at least one part has size // 9728000 + 1
part hashes (a file that ends on a part boundary has the MD4 of no bytes as
its last) and its ed2k hash is the MD4 of the part hashes; a smaller file's
ed2k hash is the MD4 of its bytes.
"""
import subprocess
import sys

PART = 9728000


def md4(data):
    out = subprocess.run(["openssl", "dgst", "-md4", "-provider", "legacy", "-binary"],
                         input=data, stdout=subprocess.PIPE, check=True).stdout
    if len(out) != 16:
        raise SystemExit("openssl gave no MD4")
    return out


def main():
    data = open(sys.argv[1], "rb").read()
    if len(data) < PART:
        digest = md4(data)
        print(digest.hex())
        print("ed2k", digest.hex())
        return
    hashes = [md4(data[i * PART:(i + 1) * PART]) for i in range(len(data) // PART + 1)]
    for h in hashes:
        print(h.hex())
    print("ed2k", md4(b"".join(hashes)).hex())


main()
