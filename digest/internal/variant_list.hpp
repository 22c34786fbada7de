// Every digest variant, one row each: the only place a variant is declared.
//
// - CMake reads the rows (cmake/variants.cmake): it compiles each source file
//   that the target's architecture can run, with that row's flags and no other
//   file with them, and tells the registry which variants it compiled.
// - C++ expands them (digest/internal/variants.hpp, digest/variants.cpp) into
//   the entry-point declarations and the variant tables that the dispatcher,
//   the tests, the fuzzer and the benchmarks all read.
//
// Columns, one row macro per family (FILECODE_SHA1_VARIANT, FILECODE_CRC64_VARIANT,
// FILECODE_SHA1_MANY_VARIANT):
//   id         the entry point's name in filecode::digest
//   name       as tests, benchmarks and messages show it
//   lanes      (multi-stream SHA-1 only) how many messages one call advances
//   arch       any (portable C++), x86_64 or aarch64
//   source     the file that defines the entry point
//   flags      compiler flags for that file alone
//   needs      what the CPU and the OS must offer, an expression over the
//              CpuFeatures value `f` (digest/internal/cpu.hpp names the
//              conjunctions that several rows share)
//
// Within a family the rows go in increasing order of preference; the first one
// is portable and runs everywhere (digest/variants.cpp checks both at compile
// time). CMake parses these lines: keep each row on one line, in this form;
// any spaces may follow a comma. The file has no include guard: it is meant to
// be included several times, with the row macros defined differently each time.
//
// clang-format off
FILECODE_SHA1_VARIANT(sha1_compress_portable,       "portable",       any,     "digest/sha1_portable.cpp",        "",                                                                              true)
FILECODE_SHA1_VARIANT(sha1_compress_x86_shani,      "sha-ni",         x86_64,  "digest/sha1_x86_shani.cpp",       "-msse4.1 -mssse3 -msha",                                                        x86_ssse3_sse41(f) && f.sha)
FILECODE_SHA1_VARIANT(sha1_compress_aarch64_sha1,   "armv8-sha1",     aarch64, "digest/sha1_aarch64_sha1.cpp",    "-march=armv8-a+crypto",                                                         f.aarch64_sha1)

FILECODE_CRC64_VARIANT(crc64_update_bytewise,       "bytewise",       any,     "digest/crc64_bytewise.cpp",       "",                                                                              true)
FILECODE_CRC64_VARIANT(crc64_update_slicing8,       "slicing-by-8",   any,     "digest/crc64_slicing8.cpp",       "",                                                                              true)
FILECODE_CRC64_VARIANT(crc64_update_x86_pclmul,     "pclmulqdq",      x86_64,  "digest/crc64_x86_pclmul.cpp",     "-msse4.1 -mssse3 -mpclmul",                                                     x86_clmul(f))
FILECODE_CRC64_VARIANT(crc64_update_x86_vpclmul256, "vpclmulqdq-256", x86_64,  "digest/crc64_x86_vpclmul256.cpp", "-msse4.1 -mssse3 -mpclmul -mavx2 -mvpclmulqdq",                                 x86_wide_clmul(f))
FILECODE_CRC64_VARIANT(crc64_update_x86_vpclmul512, "vpclmulqdq-512", x86_64,  "digest/crc64_x86_vpclmul512.cpp", "-msse4.1 -mssse3 -mpclmul -mavx2 -mavx512f -mavx512bw -mavx512vl -mvpclmulqdq", x86_wide_clmul(f) && x86_avx512(f))
FILECODE_CRC64_VARIANT(crc64_update_aarch64_pmull,  "pmull",          aarch64, "digest/crc64_aarch64_pmull.cpp",  "-march=armv8-a+crypto",                                                         f.aarch64_pmull)

FILECODE_SHA1_MANY_VARIANT(sha1_many_portable,       "portable",      1,  any,     "digest/sha1_many_portable.cpp",     "",                                                   true)
FILECODE_SHA1_MANY_VARIANT(sha1_many_x86_avx2,       "avx2-8",        8,  x86_64,  "digest/sha1_many_x86_avx2.cpp",     "-mavx2",                                             x86_avx2(f))
FILECODE_SHA1_MANY_VARIANT(sha1_many_x86_shani,      "sha-ni-4",      4,  x86_64,  "digest/sha1_many_x86_shani.cpp",    "-msse4.1 -mssse3 -msha",                             x86_ssse3_sse41(f) && f.sha)
FILECODE_SHA1_MANY_VARIANT(sha1_many_x86_avx512,     "avx512-16",     16, x86_64,  "digest/sha1_many_x86_avx512.cpp",   "-mavx2 -mavx512f -mavx512bw",                        x86_avx2(f) && x86_avx512(f))
FILECODE_SHA1_MANY_VARIANT(sha1_many_aarch64_sha1,   "armv8-sha1-3",  3,  aarch64, "digest/sha1_many_aarch64_sha1.cpp", "-march=armv8-a+crypto",                              f.aarch64_sha1)
// clang-format on
