// What the running CPU and operating system let the digests use. Detected once,
// on first use; every answer is false on targets other than x86-64.
#pragma once

namespace filecode::digest {

struct CpuFeatures {
  bool ssse3 = false;
  bool sse41 = false;
  bool pclmulqdq = false;
  bool sha = false;  // SHA1RNDS4 and friends
  bool avx2 = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vl = false;
  bool vpclmulqdq = false;
  // The OS saves and restores the wide registers (XCR0 as read by XGETBV):
  // without this an instruction on YMM/ZMM state faults even if CPUID lists it.
  bool os_saves_ymm = false;
  bool os_saves_zmm = false;
};

const CpuFeatures& cpu_features();

// Composite checks, one per accelerated variant.
bool cpu_runs_sha_ni();
bool cpu_runs_pclmul();
bool cpu_runs_vpclmul_avx2();
bool cpu_runs_vpclmul_avx512();

}  // namespace filecode::digest
