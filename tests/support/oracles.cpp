#include "support/oracles.hpp"

#include <lzma.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <random>
#include <stdexcept>
#include <vector>

namespace filecode::testing {

std::string openssl_sha1_hex(std::span<const std::uint8_t> bytes) {
  unsigned char sum[SHA_DIGEST_LENGTH];
  SHA1(bytes.data(), bytes.size(), sum);
  constexpr char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (const unsigned char b : sum) {
    hex += digits[b >> 4];
    hex += digits[b & 0xF];
  }
  return hex;
}

std::uint64_t lzma_crc64_of(std::span<const std::uint8_t> bytes, std::uint64_t crc_before) {
  std::uint64_t crc = crc_before;
  // liblzma takes a size_t length; feed in pieces so the oracle itself is never
  // the limit.
  std::size_t offset = 0;
  do {
    const std::size_t piece = std::min<std::size_t>(bytes.size() - offset, 1 << 30);
    crc = lzma_crc64(bytes.data() + offset, piece, crc);
    offset += piece;
  } while (offset < bytes.size());
  return crc;
}

struct OracleStream::Sha1Context {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~Sha1Context() { EVP_MD_CTX_free(context); }
};

OracleStream::OracleStream() : sha1_(std::make_unique<Sha1Context>()) {
  if (sha1_->context == nullptr || EVP_DigestInit_ex(sha1_->context, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("EVP SHA-1 unavailable");
  }
}

OracleStream::~OracleStream() = default;

void OracleStream::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(sha1_->context, bytes.data(), bytes.size());
  crc_ = lzma_crc64_of(bytes, crc_);
}

void OracleStream::update_zeros(std::uint64_t count) {
  static const std::vector<std::uint8_t> zeros(1 << 20);
  while (count > 0) {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
    update(std::span<const std::uint8_t>(zeros.data(), piece));
    count -= piece;
  }
}

std::string OracleStream::sha1_hex() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(sha1_->context, sum, &size);
  constexpr char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += digits[sum[i] >> 4];
    hex += digits[sum[i] & 0xF];
  }
  return hex;
}

namespace {

std::uint64_t reflect(std::uint64_t value, int width) {
  std::uint64_t out = 0;
  for (int i = 0; i < width; ++i) {
    out = (out << 1) | ((value >> i) & 1U);
  }
  return out;
}

}  // namespace

std::uint64_t bitwise_crc64_xz(std::span<const std::uint8_t> bytes) {
  constexpr std::uint64_t ecma182_normal = 0x42F0E1EBA9EA3693ULL;
  constexpr std::uint64_t top_bit = 1ULL << 63;
  std::uint64_t reg = ~0ULL;
  for (const std::uint8_t byte : bytes) {
    reg ^= reflect(byte, 8) << 56;
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & top_bit) != 0 ? (reg << 1) ^ ecma182_normal : reg << 1;
    }
  }
  return reflect(reg, 64) ^ ~0ULL;
}

std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) {
    b = static_cast<std::uint8_t>(generator());
  }
  return bytes;
}

}  // namespace filecode::testing
