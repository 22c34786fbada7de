// The variant registry: every variant's entry point, the tables of variants
// per family, and the choice among them. Internal to digest/ and its tests,
// benchmarks and fuzzers; everything else uses Sha1 and Crc64.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "digest/crc64.hpp"
#include "digest/internal/cpu.hpp"
#include "digest/sha1.hpp"
#include "digest/sha1_lanes.hpp"

namespace filecode::digest {

template <typename Entry>
struct Variant {
  std::string_view name;
  Entry* entry;                         // null where this build does not compile the variant
  bool (*runs_on)(const CpuFeatures&);  // whether a CPU with these features can run it
  std::size_t lanes = 1;                // messages one call advances (multi-stream SHA-1)
};

using Sha1Variant = Variant<Sha1Compress>;
using Crc64Variant = Variant<Crc64Update>;
// Sha1ManyVariant is Variant<Sha1ManyCompress> (digest/sha1_lanes.hpp).

// Every entry point, declared from the rows (digest/variant_list.cmake, as
// the build writes them into variant_rows.inc); only those the build compiles
// are defined, and the registry refers to no other. Then, for each family
// (the entry point's signature), every declared variant in the list's order
// of preference, compiled or not, and the choice for the running CPU, made
// once: variants<Sha1Compress>(), best_variant<Crc64Update>() and so on.
template <typename Entry>
std::span<const Variant<Entry>> variants();
template <typename Entry>
const Variant<Entry>& best_variant();

// A family is a type, which parentheses would break as a template argument.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define FILECODE_VARIANT_FAMILY(family)                \
  template <>                                          \
  std::span<const Variant<family>> variants<family>(); \
  template <>                                          \
  const Variant<family>& best_variant<family>();
#define FILECODE_VARIANT(family, id, name, lanes, entry, ...) family id;
#define FILECODE_VARIANT_FAMILY_END(family)
// NOLINTEND(bugprone-macro-parentheses)
#include "variant_rows.inc"
#undef FILECODE_VARIANT_FAMILY_END
#undef FILECODE_VARIANT
#undef FILECODE_VARIANT_FAMILY

// Whether `v` can run: this build compiled it, and a CPU with `features` (by
// default the running one) has what it needs. The tests, the fuzzer and the
// benchmarks leave out the variants that cannot.
template <typename Entry>
bool usable(const Variant<Entry>& v, const CpuFeatures& features = cpu_features()) {
  return v.entry != nullptr && v.runs_on(features);
}

// The variant a CPU with `features` gets: the most preferred usable one. The
// first of a family runs everywhere. A pure function of its arguments, so
// tests can ask it about any CPU.
template <typename Entry>
const Variant<Entry>& choose_variant(std::span<const Variant<Entry>> variants,
                                     const CpuFeatures& features) {
  const Variant<Entry>* chosen = &variants.front();
  for (const Variant<Entry>& v : variants) {
    if (usable(v, features)) {
      chosen = &v;
    }
  }
  return *chosen;
}

// The multi-stream variants the lanes step down through as their messages
// run out (digest/sha1_lanes.hpp), the widest first: the choice for a CPU
// with `features`, then each usable variant of lower preference with fewer
// lanes than the one before it, down to the one-lane row that every CPU has.
// A variant of lower preference with as many lanes or more is left out: it is
// slower there, on as many messages as it has lanes, than the narrower one is
// in as many calls as it takes (on SHA-NI CPUs, avx2-8 on 8 messages loses to
// two calls of sha-ni-4). A pure function, like choose_variant.
struct Sha1ManyLadder {
  std::array<const Sha1ManyVariant*, Sha1Lanes::max_kernels> rungs{};
  std::size_t count = 0;
};
Sha1ManyLadder choose_sha1_many_ladder(std::span<const Sha1ManyVariant> variants,
                                       const CpuFeatures& features);
// The ladder for the running CPU, worked out once.
Sha1ManyLadder sha1_many_ladder();

}  // namespace filecode::digest
