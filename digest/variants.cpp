// The variant tables, expanded from the list, and the choice for this CPU.
//
// For each row the build defines FILECODE_ENTRY_<id> as the entry point's
// name when it compiles the variant and as nullptr when it does not, so a
// variant that is not compiled is still listed (and reported as skipped) but
// never referred to.
#include "digest/internal/variants.hpp"

namespace filecode::digest {

namespace {

#define FILECODE_ROW(id, name, needs) \
  {name, FILECODE_ENTRY_##id, []([[maybe_unused]] const CpuFeatures& f) { return needs; }},

#define FILECODE_SHA1_VARIANT(id, name, arch, source, flags, needs) FILECODE_ROW(id, name, needs)
#define FILECODE_CRC64_VARIANT(id, name, arch, source, flags, needs)
constexpr Sha1Variant sha1_table[] = {
#include "digest/internal/variant_list.hpp"
};
#undef FILECODE_CRC64_VARIANT
#undef FILECODE_SHA1_VARIANT

#define FILECODE_SHA1_VARIANT(id, name, arch, source, flags, needs)
#define FILECODE_CRC64_VARIANT(id, name, arch, source, flags, needs) FILECODE_ROW(id, name, needs)
constexpr Crc64Variant crc64_table_of_variants[] = {
#include "digest/internal/variant_list.hpp"
};
#undef FILECODE_CRC64_VARIANT
#undef FILECODE_SHA1_VARIANT
#undef FILECODE_ROW

// Every CPU gets at least the first row of each family: it must be compiled
// into every build and need nothing of the CPU.
template <typename Entry, std::size_t count>
constexpr bool first_runs_everywhere(const Variant<Entry> (&table)[count]) {
  return table[0].entry != nullptr && table[0].runs_on(CpuFeatures{});
}
static_assert(first_runs_everywhere(sha1_table), "the first SHA-1 row must run everywhere");
static_assert(first_runs_everywhere(crc64_table_of_variants),
              "the first CRC-64 row must run everywhere");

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
