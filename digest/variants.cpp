// The variant tables, expanded from the list, and the choice for this CPU.
//
// For each row the build defines FILECODE_ENTRY_<id> as the entry point's
// name when it compiles the variant and as nullptr when it does not, so a
// variant that is not compiled is still listed (and reported as skipped) but
// never referred to.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <type_traits>

#include "digest/internal/variants.hpp"

namespace filecode::digest {

namespace {

#define FILECODE_ROW(id, name, needs) \
  {name, FILECODE_ENTRY_##id, []([[maybe_unused]] const CpuFeatures& f) { return needs; }},

#define FILECODE_SHA1_VARIANT(id, name, arch, source, flags, needs) FILECODE_ROW(id, name, needs)
#define FILECODE_CRC64_VARIANT(id, name, arch, source, flags, needs)
constexpr Sha1Variant sha1_table[] = {
#define FILECODE_SHA1_MANY_VARIANT(id, name, lanes, arch, source, flags, needs)
#include "digest/internal/variant_list.hpp"
#undef FILECODE_SHA1_MANY_VARIANT
};
#undef FILECODE_CRC64_VARIANT
#undef FILECODE_SHA1_VARIANT

#define FILECODE_SHA1_VARIANT(id, name, arch, source, flags, needs)
#define FILECODE_CRC64_VARIANT(id, name, arch, source, flags, needs) FILECODE_ROW(id, name, needs)
constexpr Crc64Variant crc64_table_of_variants[] = {
#define FILECODE_SHA1_MANY_VARIANT(id, name, lanes, arch, source, flags, needs)
#include "digest/internal/variant_list.hpp"
#undef FILECODE_SHA1_MANY_VARIANT
};
#undef FILECODE_CRC64_VARIANT
#undef FILECODE_SHA1_VARIANT

#define FILECODE_SHA1_VARIANT(id, name, arch, source, flags, needs)
#define FILECODE_CRC64_VARIANT(id, name, arch, source, flags, needs)
#define FILECODE_SHA1_MANY_VARIANT(id, name, lanes, arch, source, flags, needs) \
  {name, FILECODE_ENTRY_##id, []([[maybe_unused]] const CpuFeatures& f) { return needs; }, lanes},
constexpr Sha1ManyVariant sha1_many_table[] = {
#include "digest/internal/variant_list.hpp"
};
#undef FILECODE_SHA1_MANY_VARIANT
#undef FILECODE_CRC64_VARIANT
#undef FILECODE_SHA1_VARIANT
#undef FILECODE_ROW

// Whether the build compiled a row, told apart by the type of
// FILECODE_ENTRY_<id> (the entry point, or nullptr): comparing a function's
// address with null is no constant expression where the sanitizers keep GCC
// from assuming it is not null.
template <typename Function>
constexpr bool compiled(Function* /*entry*/) {
  return true;
}
constexpr bool compiled(std::nullptr_t /*entry*/) {
  return false;
}

#define FILECODE_SHA1_VARIANT(id, name, arch, source, flags, needs) compiled(FILECODE_ENTRY_##id),
#define FILECODE_CRC64_VARIANT(id, name, arch, source, flags, needs)
constexpr bool sha1_compiled[] = {
#define FILECODE_SHA1_MANY_VARIANT(id, name, lanes, arch, source, flags, needs)
#include "digest/internal/variant_list.hpp"
#undef FILECODE_SHA1_MANY_VARIANT
};
#undef FILECODE_CRC64_VARIANT
#undef FILECODE_SHA1_VARIANT

#define FILECODE_SHA1_VARIANT(id, name, arch, source, flags, needs)
#define FILECODE_CRC64_VARIANT(id, name, arch, source, flags, needs) compiled(FILECODE_ENTRY_##id),
constexpr bool crc64_compiled[] = {
#define FILECODE_SHA1_MANY_VARIANT(id, name, lanes, arch, source, flags, needs)
#include "digest/internal/variant_list.hpp"
#undef FILECODE_SHA1_MANY_VARIANT
};
#undef FILECODE_CRC64_VARIANT
#undef FILECODE_SHA1_VARIANT

#define FILECODE_SHA1_VARIANT(id, name, arch, source, flags, needs)
#define FILECODE_CRC64_VARIANT(id, name, arch, source, flags, needs)
#define FILECODE_SHA1_MANY_VARIANT(id, name, lanes, arch, source, flags, needs) \
  compiled(FILECODE_ENTRY_##id),
constexpr bool sha1_many_compiled[] = {
#include "digest/internal/variant_list.hpp"
};
#undef FILECODE_SHA1_MANY_VARIANT
#undef FILECODE_CRC64_VARIANT
#undef FILECODE_SHA1_VARIANT

// Every CPU gets at least the first row of each family: it must be compiled
// into every build and need nothing of the CPU.
static_assert(sha1_compiled[0] && sha1_table[0].runs_on(CpuFeatures{}),
              "the first SHA-1 row must run everywhere");
static_assert(crc64_compiled[0] && crc64_table_of_variants[0].runs_on(CpuFeatures{}),
              "the first CRC-64 row must run everywhere");
static_assert(sha1_many_compiled[0] && sha1_many_table[0].runs_on(CpuFeatures{}),
              "the first multi-stream SHA-1 row must run everywhere");

// The lanes class holds at most max_lanes messages, and a variant's calls
// fill every one of its lanes.
constexpr bool lane_counts_fit() {
  for (const Sha1ManyVariant& v : sha1_many_table) {
    if (v.lanes == 0 || v.lanes > Sha1Lanes::max_lanes) {
      return false;
    }
  }
  return true;
}
static_assert(lane_counts_fit(), "a multi-stream SHA-1 row has 1 to Sha1Lanes::max_lanes lanes");

}  // namespace

std::span<const Sha1Variant> sha1_variants() {
  return sha1_table;
}

std::span<const Crc64Variant> crc64_variants() {
  return crc64_table_of_variants;
}

std::span<const Sha1ManyVariant> sha1_many_variants() {
  return sha1_many_table;
}

namespace {

// The choice for one family's table, made on first use and kept in a
// constant-initialised atomic pointer: no guarded static, no lock, nothing
// run at load. The choice is a pure function of the CPU, so threads that race
// on the first use compute the same pointer and the repeat is harmless; the
// tables are constants, so relaxed order suffices. The CPU reader leaves errno
// as it was, whatever the system calls it makes.
template <const auto& table>
const auto& best_of() {
  using Row = std::remove_cvref_t<decltype(table[0])>;
  static constinit std::atomic<const Row*> chosen{nullptr};
  const Row* row = chosen.load(std::memory_order_relaxed);
  if (row == nullptr) {
    const int saved_errno = errno;
    row = &choose_variant(std::span<const Row>(table), cpu_features());
    errno = saved_errno;
    chosen.store(row, std::memory_order_relaxed);
  }
  return *row;
}

}  // namespace

// One line per family.
const Sha1Variant& sha1_best_variant() {
  return best_of<sha1_table>();
}
const Crc64Variant& crc64_best_variant() {
  return best_of<crc64_table_of_variants>();
}
const Sha1ManyVariant& sha1_many_best_variant() {
  return best_of<sha1_many_table>();
}

// The names are string literals, so each view ends in a NUL.
const char* sha1_variant_name() {
  return sha1_best_variant().name.data();
}

const char* crc64_variant_name() {
  return crc64_best_variant().name.data();
}

}  // namespace filecode::digest
