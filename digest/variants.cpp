// The variant tables, expanded from the list, and the choice for this CPU.
//
// For each row the build defines FILECODE_ENTRY_<id> as the entry point's
// name when it compiles the variant and as nullptr when it does not, so a
// variant that is not compiled is still listed (and reported as skipped) but
// never referred to.
#include "digest/internal/variants.hpp"

namespace filecode::digest {

namespace {

#define FILECODE_ROW(name, id, needs) \
  {name, FILECODE_ENTRY_##id, []([[maybe_unused]] const CpuFeatures& f) { return needs; }},

#define FILECODE_VARIANT(family, id, name, arch, source, flags, needs) \
  FILECODE_SHA1_ROW_##family(name, id, needs)
#define FILECODE_SHA1_ROW_sha1(name, id, needs) FILECODE_ROW(name, id, needs)
#define FILECODE_SHA1_ROW_crc64(name, id, needs)
constexpr Sha1Variant sha1_table[] = {
#include "digest/internal/variant_list.hpp"
};
#undef FILECODE_SHA1_ROW_crc64
#undef FILECODE_SHA1_ROW_sha1
#undef FILECODE_VARIANT

#define FILECODE_VARIANT(family, id, name, arch, source, flags, needs) \
  FILECODE_CRC64_ROW_##family(name, id, needs)
#define FILECODE_CRC64_ROW_sha1(name, id, needs)
#define FILECODE_CRC64_ROW_crc64(name, id, needs) FILECODE_ROW(name, id, needs)
constexpr Crc64Variant crc64_table_of_variants[] = {
#include "digest/internal/variant_list.hpp"
};
#undef FILECODE_CRC64_ROW_crc64
#undef FILECODE_CRC64_ROW_sha1
#undef FILECODE_VARIANT
#undef FILECODE_ROW

}  // namespace

std::span<const Sha1Variant> sha1_variants() {
  return sha1_table;
}

std::span<const Crc64Variant> crc64_variants() {
  return crc64_table_of_variants;
}

const Sha1Variant& sha1_best_variant() {
  static const Sha1Variant& chosen = choose_variant(sha1_variants(), cpu_features());
  return chosen;
}

const Crc64Variant& crc64_best_variant() {
  static const Crc64Variant& chosen = choose_variant(crc64_variants(), cpu_features());
  return chosen;
}

}  // namespace filecode::digest
