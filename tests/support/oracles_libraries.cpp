// The outside oracles on Linux: OpenSSL's libcrypto and liblzma.
#include <lzma.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "support/oracles.hpp"

namespace filecode::testing {

std::string library_sha1_hex(std::span<const std::uint8_t> bytes) {
  unsigned char sum[SHA_DIGEST_LENGTH];
  SHA1(bytes.data(), bytes.size(), sum);
  return upper_hex(sum);
}

std::uint64_t library_crc64_of(std::span<const std::uint8_t> bytes, std::uint64_t crc_before) {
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
  crc_ = library_crc64_of(bytes, crc_);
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
  return upper_hex(std::span<const std::uint8_t>(sum, size));
}

bool crc64_library_is_independent() {
  return true;
}

}  // namespace filecode::testing
