// The variant registry: every variant's entry point, the tables of variants
// per family, and the choice among them. Internal to digest/ and its tests,
// benchmarks and fuzzers; everything else uses Sha1 and Crc64.
#pragma once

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

// Every entry point, declared from the list; only those the build compiles
// are defined, and the registry refers to no other.
#define FILECODE_SHA1_VARIANT(id, name, arch, source, flags, needs) Sha1Compress id;
#define FILECODE_CRC64_VARIANT(id, name, arch, source, flags, needs) Crc64Update id;
#define FILECODE_SHA1_MANY_VARIANT(id, name, lanes, arch, source, flags, needs) Sha1ManyCompress id;
#include "digest/internal/variant_list.hpp"
#undef FILECODE_SHA1_MANY_VARIANT
#undef FILECODE_CRC64_VARIANT
#undef FILECODE_SHA1_VARIANT

// Every declared variant of a family, in the list's order of preference,
// compiled or not.
std::span<const Sha1Variant> sha1_variants();
std::span<const Crc64Variant> crc64_variants();
std::span<const Sha1ManyVariant> sha1_many_variants();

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

// The choice for the running CPU, made once.
const Sha1Variant& sha1_best_variant();
const Crc64Variant& crc64_best_variant();
const Sha1ManyVariant& sha1_many_best_variant();

}  // namespace filecode::digest
