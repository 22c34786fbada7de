// The decoders: raw feature words in, CpuFeatures out. Compiled for every
// target, so the tests can feed them words of CPUs they never run on.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "digest/internal/cpu.hpp"

namespace filecode::digest {

namespace {

constexpr bool bit(std::uint64_t word, int index) {
  return ((word >> index) & 1U) != 0;
}

}  // namespace

CpuFeatures decode_x86_cpuid(const X86CpuidWords& words) {
  CpuFeatures f;
  if (words.max_leaf < 1) {
    return f;
  }
  f.ssse3 = bit(words.leaf1_ecx, 9);
  f.sse41 = bit(words.leaf1_ecx, 19);
  f.pclmulqdq = bit(words.leaf1_ecx, 1);

  // XCR0 can only be read, and only means something, once the OS has turned
  // XSAVE on (OSXSAVE); AVX must be there for any YMM state at all.
  const bool osxsave = bit(words.leaf1_ecx, 27);
  const bool avx = bit(words.leaf1_ecx, 28);
  if (osxsave && avx) {
    constexpr std::uint64_t xmm_ymm = 0x6;         // SSE state, upper YMM halves
    constexpr std::uint64_t zmm = 0xE0 | xmm_ymm;  // opmask, ZMM_Hi256, Hi16_ZMM
    f.os_saves_ymm = (words.xcr0 & xmm_ymm) == xmm_ymm;
    f.os_saves_zmm = (words.xcr0 & zmm) == zmm;
  }

  if (words.max_leaf >= 7) {
    f.avx2 = bit(words.leaf7_ebx, 5);
    f.avx512f = bit(words.leaf7_ebx, 16);
    f.sha = bit(words.leaf7_ebx, 29);
    f.avx512bw = bit(words.leaf7_ebx, 30);
    f.avx512vl = bit(words.leaf7_ebx, 31);
    f.vpclmulqdq = bit(words.leaf7_ecx, 10);
  }
  return f;
}

CpuFeatures decode_linux_aarch64_hwcap(std::uint64_t hwcap) {
  // The bit numbers of HWCAP_PMULL and HWCAP_SHA1 in Linux's arm64 ABI; the
  // reader checks them against <asm/hwcap.h> where that header exists.
  CpuFeatures f;
  f.aarch64_pmull = bit(hwcap, 4);
  f.aarch64_sha1 = bit(hwcap, 5);
  return f;
}

// The features are kept as their bytes in the low bytes of the word, and a
// marker in its last byte says they have been read.
CpuFeatures cpu_features() {
  static_assert(sizeof(CpuFeatures) < sizeof(std::uint32_t) &&
                std::is_trivially_copyable_v<CpuFeatures>);
  static constinit std::atomic<std::uint32_t> kept{0};
  unsigned char bytes[sizeof(std::uint32_t)];
  const std::uint32_t word = kept.load(std::memory_order_relaxed);
  std::memcpy(bytes, &word, sizeof bytes);
  CpuFeatures f;
  if (bytes[sizeof bytes - 1] != 0) {
    std::memcpy(&f, bytes, sizeof f);
    return f;
  }
  const int saved_errno = errno;
  f = read_cpu_features();
  errno = saved_errno;
  std::memset(bytes, 0, sizeof bytes);
  std::memcpy(bytes, &f, sizeof f);
  bytes[sizeof bytes - 1] = 1;
  std::uint32_t read{};
  std::memcpy(&read, bytes, sizeof read);
  kept.store(read, std::memory_order_relaxed);
  return f;
}

}  // namespace filecode::digest
