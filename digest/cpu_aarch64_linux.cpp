// The feature reader for AArch64 on Linux: user mode cannot read the ID
// registers portably, so the kernel's hardware capability word is the answer.
#include <asm/hwcap.h>
#include <sys/auxv.h>

#include "digest/internal/cpu.hpp"

namespace filecode::digest {

static_assert(HWCAP_PMULL == 1U << 4 && HWCAP_SHA1 == 1U << 5,
              "the decoder's bit numbers must be the kernel's");

CpuFeatures read_cpu_features() {
  return decode_linux_aarch64_hwcap(::getauxval(AT_HWCAP));
}

}  // namespace filecode::digest
