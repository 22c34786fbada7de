# Every digest variant, one row each: the only place a variant is declared.
# cmake/variants.cmake reads the rows: it compiles each source file that the
# target's architecture can run, with that row's flags and no other file with
# them, and writes the rows, as this build has them, into the header that the
# registry (digest/internal/variants.hpp, digest/variants.cpp) expands into the
# entry points' declarations and one table per family. The dispatcher, the
# tests, the fuzzer and the benchmarks all read those tables.
#
# Columns (CMake arguments: any spacing, a row may wrap):
#   family   the entry point's signature (Sha1Compress, Crc64Update,
#            Sha1ManyCompress): rows with the same one make one table
#   id       the entry point's name in filecode::digest
#   name     as tests, benchmarks and messages show it
#   lanes    how many messages one call advances (1 but for Sha1ManyCompress)
#   arch     any (portable C++), x86_64 or aarch64
#   source   the file that defines the entry point
#   flags    compiler flags for that file alone ("" for none)
#   needs    what the CPU and the OS must offer: a C++ expression over the
#            CpuFeatures value `f` (digest/internal/cpu.hpp names the
#            conjunctions that several rows share)
#
# Within a family the rows go in increasing order of preference; the first one
# is portable and runs everywhere (the build and the registry check both).
#
#                family           id                           name             lanes arch     source                               flags                                                                               needs
filecode_variant(Sha1Compress     sha1_compress_portable       portable         1     any      digest/sha1_portable.cpp             ""                                                                                  "true")
filecode_variant(Sha1Compress     sha1_compress_x86_shani      sha-ni           1     x86_64   digest/sha1_x86_shani.cpp            "-msse4.1 -mssse3 -msha"                                                            "x86_ssse3_sse41(f) && f.sha")
filecode_variant(Sha1Compress     sha1_compress_aarch64_sha1   armv8-sha1       1     aarch64  digest/sha1_aarch64_sha1.cpp         "-march=armv8-a+crypto"                                                             "f.aarch64_sha1")

filecode_variant(Crc64Update      crc64_update_bytewise        bytewise         1     any      digest/crc64_bytewise.cpp            ""                                                                                  "true")
filecode_variant(Crc64Update      crc64_update_slicing8        slicing-by-8     1     any      digest/crc64_slicing8.cpp            ""                                                                                  "true")
filecode_variant(Crc64Update      crc64_update_x86_pclmul      pclmulqdq        1     x86_64   digest/crc64_x86_pclmul.cpp          "-msse4.1 -mssse3 -mpclmul"                                                         "x86_clmul(f)")
filecode_variant(Crc64Update      crc64_update_x86_vpclmul256  vpclmulqdq-256   1     x86_64   digest/crc64_x86_vpclmul256.cpp      "-msse4.1 -mssse3 -mpclmul -mavx2 -mvpclmulqdq"                                     "x86_wide_clmul(f)")
filecode_variant(Crc64Update      crc64_update_x86_vpclmul512  vpclmulqdq-512   1     x86_64   digest/crc64_x86_vpclmul512.cpp      "-msse4.1 -mssse3 -mpclmul -mavx2 -mavx512f -mavx512bw -mavx512vl -mvpclmulqdq"     "x86_wide_clmul(f) && x86_avx512(f)")
filecode_variant(Crc64Update      crc64_update_aarch64_pmull   pmull            1     aarch64  digest/crc64_aarch64_pmull.cpp       "-march=armv8-a+crypto"                                                             "f.aarch64_pmull")

filecode_variant(Sha1ManyCompress sha1_many_one_stream         one-stream       1     any      digest/sha1_many_one_stream.cpp      ""                                                                                  "true")
filecode_variant(Sha1ManyCompress sha1_many_x86_avx2           avx2-8           8     x86_64   digest/sha1_many_x86_avx2.cpp        "-mavx2"                                                                            "x86_avx2(f)")
filecode_variant(Sha1ManyCompress sha1_many_x86_shani          sha-ni-4         4     x86_64   digest/sha1_many_x86_shani.cpp       "-msse4.1 -mssse3 -msha"                                                            "x86_ssse3_sse41(f) && f.sha")
filecode_variant(Sha1ManyCompress sha1_many_x86_avx512vl       avx512vl-8       8     x86_64   digest/sha1_many_x86_avx512vl.cpp    "-mavx2 -mavx512f -mavx512vl"                                                       "x86_avx2(f) && x86_avx512(f)")
filecode_variant(Sha1ManyCompress sha1_many_x86_avx512         avx512-16        16    x86_64   digest/sha1_many_x86_avx512.cpp      "-mavx2 -mavx512f -mavx512bw"                                                       "x86_avx2(f) && x86_avx512(f)")
filecode_variant(Sha1ManyCompress sha1_many_aarch64_sha1       armv8-sha1-3     3     aarch64  digest/sha1_many_aarch64_sha1.cpp    "-march=armv8-a+crypto"                                                             "f.aarch64_sha1")
