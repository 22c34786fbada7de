"""Oracles independent of the library: hashlib's SHA-1 (OpenSSL), and a
CRC-64/XZ written out bit by bit from its definition."""

import hashlib

POLY = 0xC96C5795D7870F42  # ECMA-182, reflected
MASK = (1 << 64) - 1


def crc64_bitwise(data, crc=0):
    """CRC-64/XZ, one bit at a time: the definition itself."""
    crc ^= MASK
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (POLY if crc & 1 else 0)
    return crc ^ MASK


# The same, a byte at a time from a table that the bitwise form makes, for
# the larger inputs (the bitwise form takes about a second a megabyte).
_TABLE = []
for _n in range(256):
    _c = _n
    for _ in range(8):
        _c = (_c >> 1) ^ (POLY if _c & 1 else 0)
    _TABLE.append(_c)


def crc64_oracle(data, crc=0):
    crc ^= MASK
    table = _TABLE
    for byte in data:
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ MASK


def code_of(data, kind):
    """The code the tool prints for these bytes, from the oracles."""
    if kind == "sha1":
        return hashlib.sha1(data).hexdigest().upper()
    return str(crc64_oracle(data))
