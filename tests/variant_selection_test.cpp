// Which variant runs on which CPU: the feature decoders and the choice are
// pure functions, so they are checked here for CPUs this machine is not.
// Running a variant on a CPU that lacks its instructions, or whose OS does not
// save its registers, crashes the user's run; picking a slower one than the
// CPU allows costs speed. Both show up here as a wrong name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "digest/internal/variants.hpp"

namespace filecode::digest {
namespace {

// CPUID leaf 1 ECX and leaf 7 EBX/ECX bits the decoder reads.
constexpr std::uint32_t pclmulqdq_bit = 1U << 1;
constexpr std::uint32_t ssse3_bit = 1U << 9;
constexpr std::uint32_t sse41_bit = 1U << 19;
constexpr std::uint32_t osxsave_bit = 1U << 27;
constexpr std::uint32_t avx_bit = 1U << 28;
constexpr std::uint32_t avx2_bit = 1U << 5;
constexpr std::uint32_t avx512f_bit = 1U << 16;
constexpr std::uint32_t sha_bit = 1U << 29;
constexpr std::uint32_t avx512bw_bit = 1U << 30;
constexpr std::uint32_t avx512vl_bit = 1U << 31;
constexpr std::uint32_t vpclmulqdq_bit = 1U << 10;
// XCR0: x87 and SSE state, upper YMM halves, then the three AVX-512 parts.
constexpr std::uint64_t xcr0_ymm = 0x7;
constexpr std::uint64_t xcr0_zmm = 0xE7;

constexpr std::uint32_t leaf1_sse = pclmulqdq_bit | ssse3_bit | sse41_bit;
constexpr std::uint32_t leaf1_avx = leaf1_sse | osxsave_bit | avx_bit;
constexpr std::uint32_t leaf7_avx512 =
    avx2_bit | avx512f_bit | avx512bw_bit | avx512vl_bit | sha_bit;

void never_called_sha1(std::uint32_t* /*state*/, const std::uint8_t* /*blocks*/,
                       std::size_t /*count*/) {}
void never_called_sha1_many(std::uint32_t* const /*states*/[],
                            const std::uint8_t* const /*blocks*/[], std::size_t /*count*/) {}
std::uint64_t never_called_crc64(std::uint64_t crc, const std::uint8_t* /*data*/,
                                 std::size_t /*size*/) {
  return crc;
}

// The variant tables as a build that compiles the variants `compiled` accepts
// would have them: every variant, unless said otherwise.
template <typename Entry, typename Compiled>
std::vector<Variant<Entry>> as_compiled(std::span<const Variant<Entry>> variants, Entry* stand_in,
                                        Compiled compiled) {
  std::vector<Variant<Entry>> copy(variants.begin(), variants.end());
  for (Variant<Entry>& v : copy) {
    v.entry = compiled(v.name) ? stand_in : nullptr;
  }
  return copy;
}

constexpr auto every_variant = [](std::string_view /*name*/) { return true; };

std::string_view sha1_choice(const CpuFeatures& f) {
  const auto table =
      as_compiled<Sha1Compress>(variants<Sha1Compress>(), never_called_sha1, every_variant);
  return choose_variant<Sha1Compress>(table, f).name;
}

std::string_view crc64_choice(const CpuFeatures& f) {
  const auto table =
      as_compiled<Crc64Update>(variants<Crc64Update>(), never_called_crc64, every_variant);
  return choose_variant<Crc64Update>(table, f).name;
}

// The ladder the lanes step down through, by name, widest first; its first
// rung is the choice.
std::string sha1_many_ladder_of(const CpuFeatures& f) {
  const auto table = as_compiled<Sha1ManyCompress>(variants<Sha1ManyCompress>(),
                                                   never_called_sha1_many, every_variant);
  const Sha1ManyLadder ladder = choose_sha1_many_ladder(table, f);
  std::string names;
  for (std::size_t k = 0; k < ladder.count; ++k) {
    names += (k == 0 ? "" : ",") + std::string(ladder.rungs[k]->name);
  }
  EXPECT_EQ(ladder.rungs[0], &choose_variant<Sha1ManyCompress>(table, f));
  return names;
}

struct X86Case {
  const char* what;
  X86CpuidWords words;
  std::string_view sha1;
  std::string_view crc64;
  std::string_view sha1_many;  // the ladder, the choice first
};

TEST(VariantSelection, X86FromCpuidAndXcr0) {
  const X86Case cases[] = {
      {"nothing at all", {}, "portable", "slicing-by-8", "one-stream"},
      {"leaf 0 only",
       {0, leaf1_avx, leaf7_avx512, vpclmulqdq_bit, xcr0_zmm},
       "portable",
       "slicing-by-8",
       "one-stream"},
      {"SSE4.1 and PCLMULQDQ, no leaf 7",
       {1, leaf1_sse, 0, 0, 0},
       "portable",
       "pclmulqdq",
       "one-stream"},
      {"SHA without SSE4.1",
       {7, pclmulqdq_bit | ssse3_bit, sha_bit, 0, 0},
       "portable",
       "slicing-by-8",
       "one-stream"},
      {"SHA and SSE4.1",
       {7, leaf1_sse, sha_bit, 0, 0},
       "sha-ni",
       "pclmulqdq",
       "sha-ni-4,one-stream"},
      {"VPCLMULQDQ without AVX2",
       {7, leaf1_avx, sha_bit, vpclmulqdq_bit, xcr0_zmm},
       "sha-ni",
       "pclmulqdq",
       "sha-ni-4,one-stream"},
      {"AVX2 and VPCLMULQDQ",
       {7, leaf1_avx, avx2_bit | sha_bit, vpclmulqdq_bit, xcr0_ymm},
       "sha-ni",
       "vpclmulqdq-256",
       "sha-ni-4,one-stream"},
      {"AVX2 and VPCLMULQDQ, OS saves no YMM",
       {7, leaf1_avx, avx2_bit, vpclmulqdq_bit, 0x3},
       "portable",
       "pclmulqdq",
       "one-stream"},
      {"AVX2 and VPCLMULQDQ, OSXSAVE off",
       {7, leaf1_sse | avx_bit, avx2_bit, vpclmulqdq_bit, xcr0_zmm},
       "portable",
       "pclmulqdq",
       "one-stream"},
      {"AVX-512 and VPCLMULQDQ",
       {7, leaf1_avx, leaf7_avx512, vpclmulqdq_bit, xcr0_zmm},
       "sha-ni",
       "vpclmulqdq-512",
       "avx512-16,avx512vl-8,sha-ni-4,one-stream"},
      {"AVX-512 and VPCLMULQDQ, OS saves no ZMM",
       {7, leaf1_avx, leaf7_avx512, vpclmulqdq_bit, xcr0_ymm},
       "sha-ni",
       "vpclmulqdq-256",
       "sha-ni-4,one-stream"},
      {"AVX-512 and VPCLMULQDQ, OS saves only part of the ZMM state",
       {7, leaf1_avx, leaf7_avx512, vpclmulqdq_bit, xcr0_ymm | 0x20},
       "sha-ni",
       "vpclmulqdq-256",
       "sha-ni-4,one-stream"},
      {"AVX-512 without BW",
       {7, leaf1_avx, leaf7_avx512 & ~avx512bw_bit, vpclmulqdq_bit, xcr0_zmm},
       "sha-ni",
       "vpclmulqdq-256",
       "sha-ni-4,one-stream"},
      {"AVX-512 without VPCLMULQDQ",
       {7, leaf1_avx, leaf7_avx512, 0, xcr0_zmm},
       "sha-ni",
       "pclmulqdq",
       "avx512-16,avx512vl-8,sha-ni-4,one-stream"},
      {"AVX-512 and VPCLMULQDQ without PCLMULQDQ",
       {7, leaf1_avx & ~pclmulqdq_bit, leaf7_avx512, vpclmulqdq_bit, xcr0_zmm},
       "sha-ni",
       "slicing-by-8",
       "avx512-16,avx512vl-8,sha-ni-4,one-stream"},
      {"AVX2 without SHA",
       {7, leaf1_avx, avx2_bit, 0, xcr0_ymm},
       "portable",
       "pclmulqdq",
       "avx2-8,one-stream"},
      {"AVX-512 without SHA",
       {7, leaf1_avx, leaf7_avx512 & ~sha_bit, vpclmulqdq_bit, xcr0_zmm},
       "portable",
       "vpclmulqdq-512",
       "avx512-16,avx512vl-8,one-stream"},
      {"AVX2 and SHA, no AVX-512: four SHA-NI streams beat eight AVX2 lanes",
       {7, leaf1_avx, avx2_bit | sha_bit, 0, xcr0_zmm},
       "sha-ni",
       "pclmulqdq",
       "sha-ni-4,one-stream"},
  };
  for (const X86Case& c : cases) {
    const CpuFeatures f = decode_x86_cpuid(c.words);
    EXPECT_EQ(sha1_choice(f), c.sha1) << c.what;
    EXPECT_EQ(crc64_choice(f), c.crc64) << c.what;
    EXPECT_EQ(sha1_many_ladder_of(f), c.sha1_many) << c.what;
  }
}

TEST(VariantSelection, Aarch64FromLinuxHwcap) {
  constexpr std::uint64_t pmull = 1U << 4;
  constexpr std::uint64_t sha1 = 1U << 5;
  constexpr std::uint64_t others = 0xFFFFFFFFFFFFFFFFULL & ~(pmull | sha1);
  const struct {
    const char* what;
    std::uint64_t hwcap;
    std::string_view sha1;
    std::string_view crc64;
    std::string_view sha1_many;
  } cases[] = {
      {"nothing at all", 0, "portable", "slicing-by-8", "one-stream"},
      {"every other capability", others, "portable", "slicing-by-8", "one-stream"},
      {"PMULL without SHA1", pmull, "portable", "pmull", "one-stream"},
      {"SHA1 without PMULL", sha1, "armv8-sha1", "slicing-by-8", "armv8-sha1-3,one-stream"},
      {"both", pmull | sha1, "armv8-sha1", "pmull", "armv8-sha1-3,one-stream"},
  };
  for (const auto& c : cases) {
    const CpuFeatures f = decode_linux_aarch64_hwcap(c.hwcap);
    EXPECT_EQ(sha1_choice(f), c.sha1) << c.what;
    EXPECT_EQ(crc64_choice(f), c.crc64) << c.what;
    EXPECT_EQ(sha1_many_ladder_of(f), c.sha1_many) << c.what;
  }
}

TEST(VariantSelection, NothingCompiledMeansPortable) {
  // A build without accelerated variants runs the portable ones on any CPU.
  CpuFeatures everything;
  everything.ssse3 = everything.sse41 = everything.pclmulqdq = everything.sha = true;
  everything.avx2 = everything.avx512f = everything.avx512bw = everything.avx512vl = true;
  everything.vpclmulqdq = everything.os_saves_ymm = everything.os_saves_zmm = true;
  everything.aarch64_sha1 = everything.aarch64_pmull = true;
  const auto sha1_table =
      as_compiled<Sha1Compress>(variants<Sha1Compress>(), never_called_sha1,
                                [](std::string_view name) { return name == "portable"; });
  const auto crc64_table = as_compiled<Crc64Update>(
      variants<Crc64Update>(), never_called_crc64,
      [](std::string_view name) { return name == "bytewise" || name == "slicing-by-8"; });
  const auto sha1_many_table =
      as_compiled<Sha1ManyCompress>(variants<Sha1ManyCompress>(), never_called_sha1_many,
                                    [](std::string_view name) { return name == "one-stream"; });
  EXPECT_EQ(choose_variant<Sha1Compress>(sha1_table, everything).name, "portable");
  const Sha1ManyLadder ladder = choose_sha1_many_ladder(sha1_many_table, everything);
  ASSERT_EQ(ladder.count, 1U);
  EXPECT_EQ(ladder.rungs[0]->name, "one-stream");
  EXPECT_EQ(choose_variant<Crc64Update>(crc64_table, everything).name, "slicing-by-8");
}

TEST(VariantSelection, ThisCpuGetsTheChoiceForItsFeatures) {
  // The whole path on the running CPU: the reader's CPUID, XGETBV or hwcap,
  // the decoder and the choice. Where the tests run on a known CPU (an
  // emulator's model), the test preset names what must be chosen there, as
  // "<sha1 variant>,<crc64 variant>,<multi-stream sha1 variant>".
  const Sha1Variant& sha1 = best_variant<Sha1Compress>();
  const Crc64Variant& crc64 = best_variant<Crc64Update>();
  const Sha1ManyVariant& sha1_many = best_variant<Sha1ManyCompress>();
  const std::string chosen =
      std::string(sha1.name) + "," + std::string(crc64.name) + "," + std::string(sha1_many.name);
  std::cout << "this CPU runs sha1 " << sha1.name << ", crc64 " << crc64.name
            << ", multi-stream sha1 " << sha1_many.name << "\n";
  ASSERT_NE(sha1.entry, nullptr);
  ASSERT_NE(crc64.entry, nullptr);
  ASSERT_NE(sha1_many.entry, nullptr);
  // The ladder kept for the process is the one its features give, led by the
  // choice.
  const Sha1ManyLadder ladder = sha1_many_ladder();
  const Sha1ManyLadder expected_ladder =
      choose_sha1_many_ladder(variants<Sha1ManyCompress>(), cpu_features());
  ASSERT_EQ(ladder.count, expected_ladder.count);
  for (std::size_t k = 0; k < ladder.count; ++k) {
    EXPECT_EQ(ladder.rungs[k], expected_ladder.rungs[k]);
  }
  EXPECT_EQ(ladder.rungs[0], &sha1_many);
  const char* const expected = std::getenv("FILECODE_EXPECTED_VARIANTS");
  if (expected == nullptr || *expected == '\0') {
    std::cout << "no FILECODE_EXPECTED_VARIANTS: the choice is not checked\n";
    return;
  }
  EXPECT_EQ(chosen, expected);
}

}  // namespace
}  // namespace filecode::digest
