// CRC-64/XZ by carry-less multiplication on 128-bit registers (PCLMULQDQ),
// eight accumulators in flight. Below one register's worth of input the
// slicing-by-8 tables are as fast and need no set-up.
#include "digest/internal/crc64_fold_x86.hpp"

namespace filecode::digest {

std::uint64_t crc64_update_x86_pclmul(std::uint64_t crc, const std::uint8_t* data,
                                      std::size_t size) {
  return clmul::fold_update<Pclmul128>(crc, data, size);
}

}  // namespace filecode::digest
