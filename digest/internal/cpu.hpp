// What the running CPU and operating system let the digests use.
//
// Reading the features is split in two, so that the decisions can be tested
// for CPUs the tests never run on:
// - decoders (cpu_features.cpp, every target) turn the raw words a CPU or OS
//   reports into a CpuFeatures value; they are pure functions;
// - exactly one reader per target and OS (cpu_x86.cpp, cpu_aarch64_linux.cpp,
//   cpu_generic.cpp; CMake picks it) fetches those words. Porting to another
//   OS means one small reader file.
#pragma once

#include <cstdint>

namespace filecode::digest {

// Every field is false unless the reader for this target found it. Fields of
// other architectures stay false, so one predicate per variant covers all.
// One bit each, so that the whole value fits in the word cpu_features()
// keeps it in.
struct CpuFeatures {
  // x86-64, from CPUID.
  bool ssse3 : 1 = false;
  bool sse41 : 1 = false;
  bool pclmulqdq : 1 = false;
  bool sha : 1 = false;  // SHA1RNDS4 and friends
  bool avx2 : 1 = false;
  bool avx512f : 1 = false;
  bool avx512bw : 1 = false;
  bool avx512vl : 1 = false;
  bool vpclmulqdq : 1 = false;
  // The OS saves and restores the wide registers (XCR0 as read by XGETBV):
  // without this an instruction on YMM or ZMM state faults even though CPUID
  // lists it.
  bool os_saves_ymm : 1 = false;
  bool os_saves_zmm : 1 = false;

  // AArch64, from the OS (the instructions cannot be probed from user mode).
  bool aarch64_sha1 : 1 = false;   // SHA1C, SHA1P, SHA1M, SHA1H, SHA1SU0, SHA1SU1
  bool aarch64_pmull : 1 = false;  // PMULL and PMULL2 on 64-bit lanes
};

// What several x86 rows need together, named so that each row reads as what
// it adds (digest/variant_list.cmake).
//
// SSSE3 and SSE4.1, which every x86 vector variant is compiled for.
constexpr bool x86_ssse3_sse41(const CpuFeatures& f) {
  return f.ssse3 && f.sse41;
}
// Carry-less multiplication on XMM registers: the 128-bit folding kernel, which
// the wider ones also finish on.
constexpr bool x86_clmul(const CpuFeatures& f) {
  return x86_ssse3_sse41(f) && f.pclmulqdq;
}
// Carry-less multiplication on YMM registers too, with AVX2 and the YMM state
// saved by the OS.
constexpr bool x86_wide_clmul(const CpuFeatures& f) {
  return x86_clmul(f) && f.vpclmulqdq && f.avx2 && f.os_saves_ymm;
}
// AVX2 on YMM registers, with the YMM state saved by the OS.
constexpr bool x86_avx2(const CpuFeatures& f) {
  return f.avx2 && f.os_saves_ymm;
}
// AVX-512 with the byte/word and 128/256-bit forms, and the ZMM state saved.
constexpr bool x86_avx512(const CpuFeatures& f) {
  return f.avx512f && f.avx512bw && f.avx512vl && f.os_saves_zmm;
}

// The words CPUID and XGETBV report that the decoder looks at.
struct X86CpuidWords {
  std::uint32_t max_leaf = 0;   // leaf 0, EAX
  std::uint32_t leaf1_ecx = 0;  // leaf 1
  std::uint32_t leaf7_ebx = 0;  // leaf 7, subleaf 0
  std::uint32_t leaf7_ecx = 0;
  std::uint64_t xcr0 = 0;  // XGETBV(0); meaningful only when leaf 1 reports OSXSAVE
};

CpuFeatures decode_x86_cpuid(const X86CpuidWords& words);

// Linux on AArch64: the AT_HWCAP word of the auxiliary vector.
CpuFeatures decode_linux_aarch64_hwcap(std::uint64_t hwcap);

// The running machine's features, as this target's reader finds them: read on
// the first call and kept for the process, in a constant-initialised atomic
// word (no guarded static, no lock; threads racing on the first call read the
// same features). errno is left as it was, whatever the reader's system calls
// do to it. Every choice of a variant asks, and so do the tests.
CpuFeatures cpu_features();

// Defined once per target by its reader file.
CpuFeatures read_cpu_features();

}  // namespace filecode::digest
