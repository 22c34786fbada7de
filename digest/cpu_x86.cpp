// The feature reader for x86-64, on any OS: CPUID, and XGETBV for what the OS
// saves on a context switch.
#include <cpuid.h>

#include "digest/internal/cpu.hpp"

namespace filecode::digest {

namespace {

std::uint64_t read_xcr0() {
  std::uint32_t eax = 0;
  std::uint32_t edx = 0;
  // XGETBV with ECX = 0 reads XCR0; the caller has checked OSXSAVE, without
  // which the instruction faults.
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (std::uint64_t{edx} << 32) | eax;
}

}  // namespace

CpuFeatures read_cpu_features() {
  X86CpuidWords words;
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  // x86-64 guarantees CPUID with leaves 0 and 1, so neither needs a check.
  __cpuid(0, eax, ebx, ecx, edx);
  words.max_leaf = eax;

  __cpuid(1, eax, ebx, ecx, edx);
  words.leaf1_ecx = ecx;
  constexpr unsigned osxsave = 1U << 27;
  if ((ecx & osxsave) != 0) {
    words.xcr0 = read_xcr0();
  }
  if (words.max_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    words.leaf7_ebx = ebx;
    words.leaf7_ecx = ecx;
  }
  return decode_x86_cpuid(words);
}

}  // namespace filecode::digest
