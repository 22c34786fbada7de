// Reference implementations the project's digests are checked against. None of
// them shares code with the code under test.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace filecode::testing {

// SHA-1 by an outside library, as 40 upper-case hex digits: OpenSSL's
// libcrypto on Linux, the system's CNG provider (bcrypt.dll) on Windows.
std::string library_sha1_hex(std::span<const std::uint8_t> bytes);

// CRC-64/XZ by an outside library: liblzma on Linux. No such library is built
// for Windows, so there it is the bit-at-a-time reference below.
// `crc_before` is the CRC of the bytes that came before.
std::uint64_t library_crc64_of(std::span<const std::uint8_t> bytes, std::uint64_t crc_before = 0);

// Whether library_crc64_of is independent of bitwise_crc64_xz.
bool crc64_library_is_independent();

// CRC-64/XZ computed one bit at a time from the ECMA-182 polynomial in its
// normal (most significant bit first) form, reflecting input and output bytes
// explicitly, so it shares neither the reflected constant nor any table with
// the code under test.
std::uint64_t bitwise_crc64_xz(std::span<const std::uint8_t> bytes, std::uint64_t crc_before = 0);

// libcrypto's SHA-1 and liblzma's CRC-64 fed piece by piece, for inputs too
// large to hold in memory. Linux only.
class OracleStream {
 public:
  OracleStream();
  ~OracleStream();
  OracleStream(const OracleStream&) = delete;
  OracleStream& operator=(const OracleStream&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // `count` zero bytes, as a hole in a sparse file reads.
  void update_zeros(std::uint64_t count);

  // The codes of everything fed so far. sha1_hex() ends the stream.
  std::string sha1_hex();
  std::uint64_t crc64() const { return crc_; }

 private:
  struct Sha1Context;
  std::unique_ptr<Sha1Context> sha1_;
  std::uint64_t crc_ = 0;
};

// Bytes as upper-case hex digits, two per byte, high half first.
std::string upper_hex(std::span<const std::uint8_t> bytes);

// Deterministic pseudo-random bytes.
std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace filecode::testing
