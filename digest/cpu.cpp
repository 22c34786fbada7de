#include "digest/cpu.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define FILECODE_X86_CPUID 1
#endif

#include <cstdint>

namespace filecode::digest {

namespace {

bool bit(std::uint32_t word, int index) {
  return ((word >> index) & 1U) != 0;
}

#if defined(FILECODE_X86_CPUID)
std::uint64_t read_xcr0() {
  std::uint32_t eax = 0;
  std::uint32_t edx = 0;
  // XGETBV with ECX = 0 reads XCR0; only valid once OSXSAVE has been checked.
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (std::uint64_t{edx} << 32) | eax;
}
#endif

CpuFeatures detect() {
  CpuFeatures f;
#if defined(FILECODE_X86_CPUID)
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) {
    return f;
  }
  const unsigned max_leaf = eax;

  __cpuid(1, eax, ebx, ecx, edx);
  f.ssse3 = bit(ecx, 9);
  f.sse41 = bit(ecx, 19);
  f.pclmulqdq = bit(ecx, 1);
  const bool osxsave = bit(ecx, 27);
  const bool avx = bit(ecx, 28);

  if (osxsave) {
    const std::uint64_t xcr0 = read_xcr0();
    constexpr std::uint64_t sse_and_ymm = 0x6;       // XMM, upper YMM halves
    constexpr std::uint64_t zmm_state = 0xE0 | 0x6;  // opmask, ZMM_Hi256, Hi16_ZMM
    f.os_saves_ymm = avx && (xcr0 & sse_and_ymm) == sse_and_ymm;
    f.os_saves_zmm = f.os_saves_ymm && (xcr0 & zmm_state) == zmm_state;
  }

  if (max_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    f.avx2 = bit(ebx, 5);
    f.avx512f = bit(ebx, 16);
    f.sha = bit(ebx, 29);
    f.avx512bw = bit(ebx, 30);
    f.avx512vl = bit(ebx, 31);
    f.vpclmulqdq = bit(ecx, 10);
  }
#endif
  return f;
}

}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = detect();
  return features;
}

bool cpu_runs_sha_ni() {
  const auto& f = cpu_features();
  return f.sha && f.ssse3 && f.sse41;
}

bool cpu_runs_pclmul() {
  const auto& f = cpu_features();
  return f.pclmulqdq && f.ssse3 && f.sse41;
}

bool cpu_runs_vpclmul_avx2() {
  const auto& f = cpu_features();
  return cpu_runs_pclmul() && f.vpclmulqdq && f.avx2 && f.os_saves_ymm;
}

bool cpu_runs_vpclmul_avx512() {
  const auto& f = cpu_features();
  return cpu_runs_pclmul() && f.vpclmulqdq && f.avx512f && f.avx512bw && f.avx512vl &&
         f.os_saves_zmm;
}

}  // namespace filecode::digest
