// The variant tables, one per family, expanded from the rows the build wrote
// (variant_rows.inc), and the choice for this CPU.
//
// A row's entry is the entry point where the build compiles the variant and
// nullptr where it does not, so a variant that is not compiled is still
// listed (and reported as skipped) but never referred to.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <type_traits>

#include "digest/internal/variants.hpp"

namespace filecode::digest {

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

}  // namespace filecode::digest
