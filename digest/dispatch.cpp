// The one place that knows which digest variants exist and picks among them.
//
// Accelerated variants live in their own source files, each compiled with the
// instruction-set flags it needs and nothing else. The build defines
// FILECODE_HAVE_<VARIANT> when it compiles one in; without it the variant is
// still listed (so tests can report it as skipped) but has no function.
#include "digest/cpu.hpp"
#include "digest/crc64.hpp"
#include "digest/sha1.hpp"
#include "digest/variants.hpp"

namespace filecode::digest {

namespace {

bool always() {
  return true;
}

#if defined(FILECODE_HAVE_SHA1_SHANI)
constexpr Sha1CompressFn sha1_shani = sha1_compress_shani;
#else
constexpr Sha1CompressFn sha1_shani = nullptr;
#endif

#if defined(FILECODE_HAVE_CRC64_PCLMUL)
constexpr Crc64UpdateFn crc64_pclmul = crc64_update_pclmul;
#else
constexpr Crc64UpdateFn crc64_pclmul = nullptr;
#endif

#if defined(FILECODE_HAVE_CRC64_VPCLMUL)
constexpr Crc64UpdateFn crc64_vpclmul256 = crc64_update_vpclmul256;
constexpr Crc64UpdateFn crc64_vpclmul512 = crc64_update_vpclmul512;
#else
constexpr Crc64UpdateFn crc64_vpclmul256 = nullptr;
constexpr Crc64UpdateFn crc64_vpclmul512 = nullptr;
#endif

constexpr Sha1Variant sha1_table[] = {
    {"portable", sha1_compress_portable, always},
    {"sha-ni", sha1_shani, cpu_runs_sha_ni},
};

constexpr Crc64Variant crc64_table_of_variants[] = {
    {"bytewise", crc64_update_bytewise, always},
    {"slicing-by-8", crc64_update_slicing8, always},
    {"pclmulqdq", crc64_pclmul, cpu_runs_pclmul},
    {"vpclmulqdq-256", crc64_vpclmul256, cpu_runs_vpclmul_avx2},
    {"vpclmulqdq-512", crc64_vpclmul512, cpu_runs_vpclmul_avx512},
};

template <typename Variant, typename Fn>
Fn pick_last_runnable(std::span<const Variant> variants, Fn Variant::*member) {
  Fn chosen = nullptr;
  for (const Variant& v : variants) {
    if (v.*member != nullptr && v.supported()) {
      chosen = v.*member;
    }
  }
  return chosen;
}

}  // namespace

std::span<const Sha1Variant> sha1_variants() {
  return sha1_table;
}
std::span<const Crc64Variant> crc64_variants() {
  return crc64_table_of_variants;
}

Sha1CompressFn sha1_best_compress() {
  static const Sha1CompressFn chosen = pick_last_runnable(sha1_variants(), &Sha1Variant::compress);
  return chosen;
}

Crc64UpdateFn crc64_best_update() {
  static const Crc64UpdateFn chosen = pick_last_runnable(crc64_variants(), &Crc64Variant::update);
  return chosen;
}

}  // namespace filecode::digest
