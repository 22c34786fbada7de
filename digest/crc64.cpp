#include "digest/crc64.hpp"

#include "digest/internal/variants.hpp"

namespace filecode::digest {

Crc64::Crc64() : Crc64(crc64_best_variant().entry) {}

std::uint64_t crc64(std::span<const std::uint8_t> bytes) {
  Crc64 digest;
  digest.update(bytes);
  return digest.value();
}

std::uint64_t crc64(std::uint64_t crc, std::span<const std::uint8_t> bytes) {
  return crc64_best_variant().entry(crc, bytes.data(), bytes.size());
}

}  // namespace filecode::digest
