// In-memory throughput of every digest variant, next to the libraries the
// project measures itself against: libcrypto's SHA-1, liblzma's CRC-64 and,
// where it is installed, ISA-L's CRC-64. The C interface of the shared
// library (sha1/c-interface, crc64/c-interface) runs beside the variant it
// chooses, so that what a call through it costs shows up.
//
// Every variant the dispatcher lists is registered, so new ones show up here
// without edits; one that is not compiled in or that this CPU cannot run is
// still listed and reported as skipped.
//
// Besides bytes per second each result carries cycles_per_byte, worked out
// from the core clock measured at start-up (see measure_core_hz) rather than
// the nominal frequency, which a virtual machine or boost makes unreliable.
// The measurement is checked against the clock the OS reports, and both are
// printed beside the results.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <lzma.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "digest/internal/variants.hpp"

#if defined(FILECODE_BENCH_HAVE_ISAL)
#include <isa-l/crc64.h>
#endif

namespace {

using filecode::digest::Crc64Variant;
using filecode::digest::Sha1ManyVariant;
using filecode::digest::Sha1Sum;
using filecode::digest::Sha1Variant;

constexpr std::int64_t smallest_size = 64;
constexpr std::int64_t largest_size = std::int64_t{16} << 20;
// The input: room for the largest size and for the one-buffer batch of 64 MiB.
constexpr std::size_t input_size = std::size_t{64} << 20;

// One buffer for every benchmark, filled once, 64-byte aligned like the tool's
// read buffer.
const std::uint8_t* input_bytes() {
  static const std::vector<std::uint8_t> storage = [] {
    std::vector<std::uint8_t> bytes(input_size + 64);
    std::mt19937_64 rng(20261215);
    for (std::uint8_t& b : bytes) {
      b = static_cast<std::uint8_t>(rng());
    }
    return bytes;
  }();
  const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
  return storage.data() + ((64 - address % 64) % 64);
}

// The core clock, from a chain of dependent 64-bit multiplications: three
// cycles each on every x86-64 core of the last fifteen years, and nothing a
// renamer can fold away. (A chain of additions of a constant is no good: newer
// Intel cores fold several of them per cycle and the clock comes out several
// times too fast.) Many short attempts, keeping the fastest: on a shared
// machine most of them lose time to other work, the best one rarely does.
double measure_core_hz() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  constexpr std::uint64_t rounds = 20'000;  // 100 multiplications each, a few milliseconds
  constexpr double cycles_per_multiplication = 3;
  double best_seconds = 1e9;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t value = 3;
    std::uint64_t count = rounds;
    const auto start = std::chrono::steady_clock::now();
    asm volatile(
        "1:\n\t"
        ".rept 100\n\t"
        "imulq %0, %0\n\t"
        ".endr\n\t"
        "decq %1\n\t"
        "jnz 1b"
        : "+r"(value), "+r"(count));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best_seconds = std::min(best_seconds, took.count());
  }
  return static_cast<double>(rounds) * 100.0 * cycles_per_multiplication / best_seconds;
#else
  return benchmark::CPUInfo::Get().cycles_per_second;
#endif
}

// The clock the OS reports for the first CPU, in Hz; 0 where it says none.
// Under a hypervisor this is often the base or the time-stamp clock, not the
// clock the core runs at, so it is a plausibility check and nothing more.
double reported_core_hz() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("cpu MHz", 0) == 0) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        return std::stod(line.substr(colon + 1)) * 1e6;
      }
    }
  }
  return 0;
}

double core_hz = 0;

void report_rate(benchmark::State& state) {
  const auto bytes = static_cast<double>(state.iterations()) * static_cast<double>(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["cycles_per_byte"] = benchmark::Counter(
      bytes / core_hz, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <typename Variant>
bool skip_if_unusable(benchmark::State& state, const Variant& variant) {
  if (filecode::digest::usable(variant)) {
    return false;
  }
  state.SkipWithError(variant.entry == nullptr ? "not compiled into this build"
                                               : "not supported by this CPU");
  return true;
}

void sha1_variant(benchmark::State& state, const Sha1Variant& variant) {
  if (skip_if_unusable(state, variant)) {
    return;
  }
  const std::span<const std::uint8_t> bytes(input_bytes(),
                                            static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    filecode::digest::Sha1 digest(variant.entry);
    digest.update(bytes);
    benchmark::DoNotOptimize(digest.finish());
  }
  report_rate(state);
}

void crc64_variant(benchmark::State& state, const Crc64Variant& variant) {
  if (skip_if_unusable(state, variant)) {
    return;
  }
  const std::uint8_t* data = input_bytes();
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(variant.entry(0, data, size));
  }
  report_rate(state);
}

// The low-level calls are deprecated in OpenSSL 3 but are still its fastest
// path: no context allocation or algorithm fetch per message.
void sha1_openssl(benchmark::State& state) {
  const std::uint8_t* data = input_bytes();
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    SHA_CTX context;
    unsigned char sum[SHA_DIGEST_LENGTH];
    SHA1_Init(&context);
    SHA1_Update(&context, data, size);
    SHA1_Final(sum, &context);
    benchmark::DoNotOptimize(sum);
  }
  report_rate(state);
}

void crc64_liblzma(benchmark::State& state) {
  const std::uint8_t* data = input_bytes();
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(lzma_crc64(data, size, 0));
  }
  report_rate(state);
}

#if defined(FILECODE_BENCH_HAVE_ISAL)
void crc64_isal(benchmark::State& state) {
  const std::uint8_t* data = input_bytes();
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc64_ecma_refl(0, data, size));
  }
  report_rate(state);
}
#endif

// --- Batches of independent buffers ------------------------------------------
//
// A batch is `count` buffers of the one input, one after another, so that all
// of them are distinct bytes: 16 x 1 MiB and 4,096 x 4 KiB are 16 MiB each,
// more than the caches hold; 256 x 4 KiB is 1 MiB, which stays in L2.
// The mixed batch has sizes spread from 512 bytes to 64 KiB, in no order or
// largest first; the one-large batch is one buffer of 16 MiB among buffers of
// `size`. 1 x 64 MiB is the batch of one buffer, which must run at one
// stream's speed; 16 x 64 B and 16 x 512 B are short batches, which must not
// lose to as many single calls. Each method hashes every buffer of the batch;
// the rate is over all their bytes.
struct Batch {
  std::vector<const std::uint8_t*> data;
  std::vector<std::size_t> sizes;
  std::size_t bytes = 0;
};

enum class Mix : std::int64_t { even, mixed, mixed_sorted, one_large };

Batch make_batch(std::size_t count, std::size_t size, Mix mix) {
  Batch batch;
  std::mt19937_64 rng(count);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t length = mix == Mix::mixed || mix == Mix::mixed_sorted
                                   ? 512 + rng() % (64 * 1024 - 512)
                               : mix == Mix::one_large && i == 0 ? std::size_t{16} << 20
                                                                 : size;
    if (offset + length > input_size) {
      offset = 0;
    }
    batch.data.push_back(input_bytes() + offset);
    batch.sizes.push_back(length);
    offset += length;
  }
  if (mix == Mix::mixed_sorted) {
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) {
      order[i] = i;
    }
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return batch.sizes[a] > batch.sizes[b]; });
    Batch sorted;
    for (const std::size_t i : order) {
      sorted.data.push_back(batch.data[i]);
      sorted.sizes.push_back(batch.sizes[i]);
    }
    batch.data = sorted.data;
    batch.sizes = sorted.sizes;
  }
  for (const std::size_t length : batch.sizes) {
    batch.bytes += length;
  }
  return batch;
}

Batch batch_of(benchmark::State& state) {
  return make_batch(static_cast<std::size_t>(state.range(0)),
                    static_cast<std::size_t>(state.range(1)), static_cast<Mix>(state.range(2)));
}

void report_batch_rate(benchmark::State& state, const Batch& batch) {
  const auto bytes = static_cast<double>(state.iterations()) * static_cast<double>(batch.bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["cycles_per_byte"] = benchmark::Counter(
      bytes / core_hz, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One multi-stream variant on its own (no narrower variant for the last lanes).
void sha1_many_variant(benchmark::State& state, const Sha1ManyVariant& variant) {
  if (skip_if_unusable(state, variant)) {
    return;
  }
  const Batch batch = batch_of(state);
  std::vector<Sha1Sum> digests(batch.data.size());
  for (auto _ : state) {
    filecode::digest::Sha1Lanes lanes(variant);
    filecode::digest::sha1_many(lanes, batch.data.size(), batch.data.data(), batch.sizes.data(),
                                digests.data());
    benchmark::DoNotOptimize(digests.data());
  }
  report_batch_rate(state, batch);
}

// What the library runs: the chosen variant, the last lanes stepping down the
// ladder.
void sha1_many_chosen(benchmark::State& state) {
  const Batch batch = batch_of(state);
  std::vector<Sha1Sum> digests(batch.data.size());
  for (auto _ : state) {
    filecode::digest::sha1_many(batch.data.size(), batch.data.data(), batch.sizes.data(),
                                digests.data());
    benchmark::DoNotOptimize(digests.data());
  }
  report_batch_rate(state, batch);
}

// One stream per buffer on the single-stream variant this CPU gets, which is
// what a loop of filecode_sha1 calls runs.
void sha1_many_single_calls(benchmark::State& state) {
  const Batch batch = batch_of(state);
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch.data.size(); ++i) {
      benchmark::DoNotOptimize(filecode::digest::sha1({batch.data[i], batch.sizes[i]}));
    }
  }
  report_batch_rate(state, batch);
}

void sha1_many_openssl(benchmark::State& state) {
  const Batch batch = batch_of(state);
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch.data.size(); ++i) {
      SHA_CTX context;
      unsigned char sum[SHA_DIGEST_LENGTH];
      SHA1_Init(&context);
      SHA1_Update(&context, batch.data[i], batch.sizes[i]);
      SHA1_Final(sum, &context);
      benchmark::DoNotOptimize(sum);
    }
  }
  report_batch_rate(state, batch);
}

void with_batches(benchmark::internal::Benchmark* benchmark) {
  benchmark->Args({16, 1 << 20, static_cast<std::int64_t>(Mix::even)})
      ->Args({4096, 4096, static_cast<std::int64_t>(Mix::even)})
      ->Args({256, 4096, static_cast<std::int64_t>(Mix::even)})
      ->Args({1024, 0, static_cast<std::int64_t>(Mix::mixed)})
      ->Args({1024, 0, static_cast<std::int64_t>(Mix::mixed_sorted)})
      ->Args({256, 4096, static_cast<std::int64_t>(Mix::one_large)})
      ->Args({1, 64 << 20, static_cast<std::int64_t>(Mix::even)})
      ->Args({16, 64, static_cast<std::int64_t>(Mix::even)})
      ->Args({16, 512, static_cast<std::int64_t>(Mix::even)})
      ->ArgNames({"count", "size", "mix"});
}

// Batches of 1 to 16 buffers of 256 KiB, each variant alone (its lanes
// beyond the buffers on dummies) and as the library steps down: where the
// buffers are fewer than a variant's lanes, which of the two wins is what the
// step-down rule of the lanes (digest/sha1_lanes.hpp) was set by.
void with_step_down(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t count : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16}) {
    benchmark->Args({count, 256 << 10, static_cast<std::int64_t>(Mix::even)});
  }
  benchmark->ArgNames({"count", "size", "mix"});
}

// The shared library's C interface, loaded as a program in another language
// would load it (ctypes, cgo, P/Invoke): every call goes through a pointer
// into the library, as a call through the PLT does.
struct CInterface {
  void (*sha1)(const void*, std::size_t, unsigned char*) = nullptr;
  void (*sha1_many)(std::size_t, const void* const*, const std::size_t*,
                    unsigned char (*)[20]) = nullptr;
  std::uint64_t (*crc64)(std::uint64_t, const void*, std::size_t) = nullptr;
};

const CInterface& c_interface() {
  static const CInterface loaded = [] {
    CInterface functions;
    void* library = dlopen(FILECODE_BENCH_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) {
      functions.sha1 = reinterpret_cast<decltype(functions.sha1)>(dlsym(library, "filecode_sha1"));
      functions.sha1_many =
          reinterpret_cast<decltype(functions.sha1_many)>(dlsym(library, "filecode_sha1_many"));
      functions.crc64 =
          reinterpret_cast<decltype(functions.crc64)>(dlsym(library, "filecode_crc64"));
    }
    return functions;
  }();
  return loaded;
}

void sha1_c_interface(benchmark::State& state) {
  if (c_interface().sha1 == nullptr) {
    state.SkipWithError("cannot load " FILECODE_BENCH_SHARED_LIBRARY);
    return;
  }
  const std::uint8_t* data = input_bytes();
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    unsigned char sum[20];
    c_interface().sha1(data, size, sum);
    benchmark::DoNotOptimize(sum);
  }
  report_rate(state);
}

void sha1_many_c_interface(benchmark::State& state) {
  if (c_interface().sha1_many == nullptr) {
    state.SkipWithError("cannot load " FILECODE_BENCH_SHARED_LIBRARY);
    return;
  }
  const Batch batch = batch_of(state);
  const std::vector<const void*> data(batch.data.begin(), batch.data.end());
  std::vector<unsigned char> rows(20 * batch.data.size());
  for (auto _ : state) {
    c_interface().sha1_many(data.size(), data.data(), batch.sizes.data(),
                            reinterpret_cast<unsigned char(*)[20]>(rows.data()));
    benchmark::DoNotOptimize(rows.data());
  }
  report_batch_rate(state, batch);
}

// A loop of filecode_sha1 calls through the shared library, one per buffer:
// what the batch call must not lose to.
void sha1_many_c_single_calls(benchmark::State& state) {
  if (c_interface().sha1 == nullptr) {
    state.SkipWithError("cannot load " FILECODE_BENCH_SHARED_LIBRARY);
    return;
  }
  const Batch batch = batch_of(state);
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch.data.size(); ++i) {
      unsigned char sum[20];
      c_interface().sha1(batch.data[i], batch.sizes[i], sum);
      benchmark::DoNotOptimize(sum);
    }
  }
  report_batch_rate(state, batch);
}

void crc64_c_interface(benchmark::State& state) {
  if (c_interface().crc64 == nullptr) {
    state.SkipWithError("cannot load " FILECODE_BENCH_SHARED_LIBRARY);
    return;
  }
  const std::uint8_t* data = input_bytes();
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(c_interface().crc64(0, data, size));
  }
  report_rate(state);
}

void with_sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->RangeMultiplier(4)->Range(smallest_size, largest_size);
}

void register_all() {
  for (const Sha1Variant& variant : filecode::digest::variants<filecode::digest::Sha1Compress>()) {
    with_sizes(benchmark::RegisterBenchmark(("sha1/" + std::string(variant.name)).c_str(),
                                            sha1_variant, variant));
  }
  with_sizes(benchmark::RegisterBenchmark("sha1/c-interface", sha1_c_interface));
  with_sizes(benchmark::RegisterBenchmark("sha1/openssl", sha1_openssl));
  for (const Sha1ManyVariant& variant :
       filecode::digest::variants<filecode::digest::Sha1ManyCompress>()) {
    with_batches(benchmark::RegisterBenchmark(("sha1-many/" + std::string(variant.name)).c_str(),
                                              sha1_many_variant, variant));
  }
  with_batches(benchmark::RegisterBenchmark("sha1-many/chosen", sha1_many_chosen));
  for (const Sha1ManyVariant& variant :
       filecode::digest::variants<filecode::digest::Sha1ManyCompress>()) {
    with_step_down(benchmark::RegisterBenchmark(
        ("sha1-step-down/" + std::string(variant.name)).c_str(), sha1_many_variant, variant));
  }
  with_step_down(benchmark::RegisterBenchmark("sha1-step-down/chosen", sha1_many_chosen));
  with_batches(benchmark::RegisterBenchmark("sha1-many/c-interface", sha1_many_c_interface));
  with_batches(benchmark::RegisterBenchmark("sha1-many/c-single-calls", sha1_many_c_single_calls));
  with_batches(benchmark::RegisterBenchmark("sha1-many/single-calls", sha1_many_single_calls));
  with_batches(benchmark::RegisterBenchmark("sha1-many/openssl", sha1_many_openssl));
  for (const Crc64Variant& variant : filecode::digest::variants<filecode::digest::Crc64Update>()) {
    with_sizes(benchmark::RegisterBenchmark(("crc64/" + std::string(variant.name)).c_str(),
                                            crc64_variant, variant));
  }
  with_sizes(benchmark::RegisterBenchmark("crc64/c-interface", crc64_c_interface));
  with_sizes(benchmark::RegisterBenchmark("crc64/liblzma", crc64_liblzma));
#if defined(FILECODE_BENCH_HAVE_ISAL)
  with_sizes(benchmark::RegisterBenchmark("crc64/isa-l", crc64_isal));
#endif
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  core_hz = measure_core_hz();
  const double reported_hz = reported_core_hz();
  std::fprintf(stderr, "core clock measured at %.0f MHz; the OS reports %.0f MHz\n", core_hz / 1e6,
               reported_hz / 1e6);
  // Boost takes a core well above its base clock, but not to three times it,
  // nor below half of it: outside that band the measurement is not to be trusted.
  if (reported_hz > 0 && (core_hz > 3 * reported_hz || core_hz < reported_hz / 2)) {
    std::fprintf(stderr, "warning: the measured clock is implausible; cycles_per_byte is not\n");
    benchmark::AddCustomContext("core_clock_check", "implausible");
  }
  benchmark::AddCustomContext("core_clock_mhz", std::to_string(static_cast<long>(core_hz / 1e6)));
  benchmark::AddCustomContext("reported_clock_mhz",
                              std::to_string(static_cast<long>(reported_hz / 1e6)));
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
