// The outside oracles on Windows: SHA-1 from the system's CNG provider.
#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include <stdexcept>

#include "support/oracles.hpp"

namespace filecode::testing {

std::string library_sha1_hex(std::span<const std::uint8_t> bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(
          ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0))) {
    throw std::runtime_error("no SHA-1 provider");
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char sum[20];
  bool ok = BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  std::size_t offset = 0;
  while (ok && offset < bytes.size()) {
    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - offset, 1U << 30));
    ok =
        BCRYPT_SUCCESS(::BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + offset), piece, 0));
    offset += piece;
  }
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, sum, sizeof sum, 0));
  if (hash != nullptr) {
    ::BCryptDestroyHash(hash);
  }
  ::BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) {
    throw std::runtime_error("CNG SHA-1 failed");
  }
  return upper_hex(sum);
}

std::uint64_t library_crc64_of(std::span<const std::uint8_t> bytes, std::uint64_t crc_before) {
  return bitwise_crc64_xz(bytes, crc_before);
}

bool crc64_library_is_independent() {
  return false;
}

}  // namespace filecode::testing
