// The variant tables, one per family, expanded from the rows the build wrote
// (variant_rows.inc), and the choice for this CPU.
//
// A row's entry is the entry point where the build compiles the variant and
// nullptr where it does not, so a variant that is not compiled is still
// listed (and reported as skipped) but never referred to.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include "digest/internal/variants.hpp"

namespace filecode::digest {

namespace {

// The choice for one family's table, made on first use and kept in a
// constant-initialised atomic pointer: no guarded static, no lock, nothing
// run at load. The choice is a pure function of the CPU, so threads that race
// on the first use compute the same pointer and the repeat is harmless; the
// tables are constants, so relaxed order suffices.
template <const auto& table>
const auto& best_of() {
  using Row = std::remove_cvref_t<decltype(table[0])>;
  static constinit std::atomic<const Row*> chosen{nullptr};
  const Row* row = chosen.load(std::memory_order_relaxed);
  if (row == nullptr) {
    row = &choose_variant(std::span<const Row>(table), cpu_features());
    chosen.store(row, std::memory_order_relaxed);
  }
  return *row;
}

// The lanes class holds at most max_lanes messages, and a variant's calls
// fill every one of its lanes.
template <typename Row, std::size_t count>
constexpr bool lane_counts_fit(const Row (&rows)[count]) {
  for (const Row& v : rows) {
    if (v.lanes == 0 || v.lanes > Sha1Lanes::max_lanes) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Every CPU gets at least the first row of each family: the build checks that
// it is portable, so always compiled, and it must need nothing of the CPU.
// A family is a type, which parentheses would break as a template argument.
// NOLINTBEGIN(bugprone-macro-parentheses)
// clang-format off
#define FILECODE_VARIANT_FAMILY(family) \
  constexpr Variant<family> family##_table[] = {
#define FILECODE_VARIANT(family, id, name, lanes, entry, ...) \
    {name, entry, []([[maybe_unused]] const CpuFeatures& f) { return __VA_ARGS__; }, lanes},
#define FILECODE_VARIANT_FAMILY_END(family) \
  }; \
  static_assert(family##_table[0].runs_on(CpuFeatures{}), \
                "the first " #family " row must run everywhere"); \
  static_assert(lane_counts_fit(family##_table), "a row has 1 to Sha1Lanes::max_lanes lanes"); \
  template <> \
  std::span<const Variant<family>> variants<family>() { \
    return family##_table; \
  } \
  template <> \
  const Variant<family>& best_variant<family>() { \
    return best_of<family##_table>(); \
  }
// clang-format on
// NOLINTEND(bugprone-macro-parentheses)
#include "variant_rows.inc"
#undef FILECODE_VARIANT_FAMILY_END
#undef FILECODE_VARIANT
#undef FILECODE_VARIANT_FAMILY

Sha1ManyLadder choose_sha1_many_ladder(std::span<const Sha1ManyVariant> variants,
                                       const CpuFeatures& features) {
  Sha1ManyLadder ladder;
  for (std::size_t i = variants.size(); i-- > 0 && ladder.count < ladder.rungs.size();) {
    const Sha1ManyVariant& v = variants[i];
    if (usable(v, features) &&
        (ladder.count == 0 || v.lanes < ladder.rungs[ladder.count - 1]->lanes)) {
      ladder.rungs[ladder.count++] = &v;
    }
  }
  return ladder;
}

// Made once, as best_of makes its choice: the rungs as a set of rows of the
// table, bit i for row i, in a constant-initialised atomic word (0 until
// worked out; the first row is always a rung, so a ladder is never 0).
Sha1ManyLadder sha1_many_ladder() {
  static_assert(std::size(Sha1ManyCompress_table) <= 32, "the rungs fit in one word");
  static constinit std::atomic<std::uint32_t> rungs{0};
  const std::span<const Sha1ManyVariant> table = Sha1ManyCompress_table;
  std::uint32_t set = rungs.load(std::memory_order_relaxed);
  if (set == 0) {
    const Sha1ManyLadder chosen = choose_sha1_many_ladder(table, cpu_features());
    for (std::size_t k = 0; k < chosen.count; ++k) {
      set |= std::uint32_t{1} << static_cast<std::size_t>(chosen.rungs[k] - table.data());
    }
    rungs.store(set, std::memory_order_relaxed);
    return chosen;
  }
  Sha1ManyLadder ladder;
  for (std::size_t i = table.size(); i-- > 0;) {
    if (((set >> i) & 1U) != 0) {
      ladder.rungs[ladder.count++] = &table[i];
    }
  }
  return ladder;
}

}  // namespace filecode::digest
