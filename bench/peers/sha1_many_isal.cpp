// The multi-stream SHA-1 against isa-l_crypto's multi-buffer managers, on the
// same batches: filecode_sha1_many, each of the lanes variants on its own, one
// stream per buffer, OpenSSL per buffer, and isa-l_crypto's automatic choice
// and each of its x86 managers by name.
//
// isa-l_crypto is no dependency: this program is built only when CMake is
// given an isa-l_crypto build tree (FILECODE_BENCH_ISAL_CRYPTO, see
// docs/performance.md), and never by CI.
//
// The methods take turns, round after round, and each keeps its fastest pass;
// time is the thread's CPU time, which other processes on a loaded machine do
// not inflate (their cache traffic still can). Every digest of every pass is
// checked against OpenSSL's.
//
// Usage: sha1_many_isal [ROUNDS [METHODS [BATCHES]]]: ROUNDS default 31;
// METHODS keeps those whose name contains it (and one stream), BATCHES the
// batches whose name contains it.
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "digest/internal/variants.hpp"
#include "filecode/filecode.h"

extern "C" {
#include <isa-l_crypto/sha1_mb.h>

// isa-l_crypto's per-instruction-set managers, which its public calls choose
// between. They are exported by its static library; the prototypes are the
// public calls' own.
#define FILECODE_ISAL_MANAGER(suffix)                                                            \
  void _sha1_ctx_mgr_init_##suffix(ISAL_SHA1_HASH_CTX_MGR* mgr);                                 \
  ISAL_SHA1_HASH_CTX* _sha1_ctx_mgr_submit_##suffix(ISAL_SHA1_HASH_CTX_MGR* mgr,                 \
                                                    ISAL_SHA1_HASH_CTX* ctx, const void* buffer, \
                                                    uint32_t len, ISAL_HASH_CTX_FLAG flags);     \
  ISAL_SHA1_HASH_CTX* _sha1_ctx_mgr_flush_##suffix(ISAL_SHA1_HASH_CTX_MGR* mgr);
// Each expansion declares one manager's init, submit and flush under the names the library
// exports, with the public calls' prototypes; a name that is not exported fails at link time.
FILECODE_ISAL_MANAGER(avx2)
FILECODE_ISAL_MANAGER(avx512)
FILECODE_ISAL_MANAGER(sse_ni)
FILECODE_ISAL_MANAGER(avx512_ni)
#undef FILECODE_ISAL_MANAGER
}

namespace {

using filecode::digest::Sha1Sum;

// One benchmark case: pointers into the shared random region, their sizes, the total bytes used
// for the GB/s figure, and OpenSSL's digest of each buffer, which every pass is compared against.
struct Batch {
  std::string name;
  std::vector<const std::uint8_t*> data;
  std::vector<std::size_t> sizes;
  std::size_t bytes = 0;
  std::vector<Sha1Sum> expected;
};

// Every buffer starts on a 64-byte boundary plus `skew`, one after another in
// one region filled with random bytes, so that no two buffers share bytes.
Batch make_batch(const std::string& name, const std::vector<std::size_t>& sizes,
                 const std::uint8_t* region, std::size_t region_size, std::size_t skew) {
  Batch batch;
  batch.name = name + (skew == 0 ? ", aligned" : ", +" + std::to_string(skew));
  std::size_t offset = 0;
  for (const std::size_t size : sizes) {
    // When the next buffer plus its skew would pass the region's end, placement starts again at
    // offset 0. For the 64 KiB region, 16 aligned buffers of 4 KiB fit before it starts over; with
    // a skew of 16, 15 fit.
    if (offset + size + skew > region_size) {
      offset = 0;
    }
    batch.data.push_back(region + offset + skew);
    batch.sizes.push_back(size);
    batch.bytes += size;
    // Rounds each size up to a multiple of 64, so the next buffer again starts on a 64-byte
    // boundary plus skew: a 4,000-byte buffer advances the offset by 4,032.
    offset += (size + 63) / 64 * 64;
  }
  // The expected digests are computed once per batch, outside any timed pass.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Sha1Sum sum;
    SHA1(batch.data[i], batch.sizes[i], sum.data());
    batch.expected.push_back(sum);
  }
  return batch;
}

using Method = std::function<void(const Batch&, std::vector<Sha1Sum>&)>;

// `usable` is false for a method whose instructions the CPU lacks; main drops such entries before
// anything runs.
struct Entry {
  std::string name;
  Method run;
  bool usable = true;
};

// One driver for every isa-l_crypto manager: the public dispatching calls and each named manager
// are passed in as init, submit and flush.
template <typename Init, typename Submit, typename Flush>
void run_isal(const Batch& batch, std::vector<Sha1Sum>& out, Init init, Submit submit,
              Flush flush) {
  // Static, so the manager and the contexts are allocated once and reused by every pass; init
  // resets the manager at the start of each call.
  alignas(64) static ISAL_SHA1_HASH_CTX_MGR manager;
  static std::vector<ISAL_SHA1_HASH_CTX> contexts;
  // Resized before any submit and never during the run. `take` finds a finished buffer's index by
  // pointer difference from contexts.data(), which must stay put while jobs are in flight.
  contexts.resize(batch.data.size());
  init(&manager);
  auto take = [&](ISAL_SHA1_HASH_CTX* done) {
    if (done == nullptr) {
      return;
    }
    const auto i = static_cast<std::size_t>(done - contexts.data());
    // Each of the five 32-bit result words is written most significant byte first, which is
    // SHA-1's byte order: the word 0x67452301 becomes the bytes 67 45 23 01.
    for (std::size_t w = 0; w < 5; ++w) {
      const std::uint32_t word = done->job.result_digest[w];
      out[i][4 * w] = static_cast<std::uint8_t>(word >> 24);
      out[i][4 * w + 1] = static_cast<std::uint8_t>(word >> 16);
      out[i][4 * w + 2] = static_cast<std::uint8_t>(word >> 8);
      out[i][4 * w + 3] = static_cast<std::uint8_t>(word);
    }
  };
  // A submit may return null or a finished context that belongs to any earlier buffer, so `take`
  // handles both. ISAL_HASH_ENTIRE hashes the buffer as one whole message. The largest size here,
  // 1 MiB, fits the uint32_t length.
  for (std::size_t i = 0; i < batch.data.size(); ++i) {
    isal_hash_ctx_init(&contexts[i]);
    take(submit(&manager, &contexts[i], batch.data[i], static_cast<uint32_t>(batch.sizes[i]),
                ISAL_HASH_ENTIRE));
  }
  // Flushing until null finishes the jobs still waiting in the manager's lanes.
  for (ISAL_SHA1_HASH_CTX* done; (done = flush(&manager)) != nullptr;) {
    take(done);
  }
}

// The one-stream entry comes first: main keeps it under any filter, and its time is best[0], the
// base of the ratio column.
std::vector<Entry> methods() {
  std::vector<Entry> all;
  all.push_back({"one stream (filecode_sha1)", [](const Batch& b, std::vector<Sha1Sum>& out) {
                   for (std::size_t i = 0; i < b.data.size(); ++i) {
                     filecode_sha1(b.data[i], b.sizes[i], out[i].data());
                   }
                 }});
  all.push_back({"OpenSSL per buffer", [](const Batch& b, std::vector<Sha1Sum>& out) {
                   for (std::size_t i = 0; i < b.data.size(); ++i) {
                     SHA1(b.data[i], b.sizes[i], out[i].data());
                   }
                 }});
  all.push_back({"filecode_sha1_many", [](const Batch& b, std::vector<Sha1Sum>& out) {
                   std::vector<const void*> data(b.data.begin(), b.data.end());
                   filecode_sha1_many(b.data.size(), data.data(), b.sizes.data(),
                                      reinterpret_cast<unsigned char(*)[20]>(out.data()));
                 }});
  // Variants with a single lane are skipped, so only multi-lane variants get an entry of their
  // own.
  for (const auto& variant : filecode::digest::variants<filecode::digest::Sha1ManyCompress>()) {
    if (variant.lanes == 1) {
      continue;
    }
    all.push_back({"lanes " + std::string(variant.name),
                   [&variant](const Batch& b, std::vector<Sha1Sum>& out) {
                     filecode::digest::Sha1Lanes lanes(variant);
                     filecode::digest::sha1_many(lanes, b.data.size(), b.data.data(),
                                                 b.sizes.data(), out.data());
                   },
                   filecode::digest::usable(variant)});
  }
  // These wrappers adapt the public calls, which hand back the finished context through an out
  // parameter, to the driver's shape, which returns it.
  all.push_back({"isa-l_crypto, its choice", [](const Batch& b, std::vector<Sha1Sum>& out) {
                   run_isal(
                       b, out, [](ISAL_SHA1_HASH_CTX_MGR* m) { isal_sha1_ctx_mgr_init(m); },
                       [](ISAL_SHA1_HASH_CTX_MGR* m, ISAL_SHA1_HASH_CTX* c, const void* p,
                          uint32_t n, ISAL_HASH_CTX_FLAG f) {
                         ISAL_SHA1_HASH_CTX* done = nullptr;
                         isal_sha1_ctx_mgr_submit(m, c, &done, p, n, f);
                         return done;
                       },
                       [](ISAL_SHA1_HASH_CTX_MGR* m) {
                         ISAL_SHA1_HASH_CTX* done = nullptr;
                         isal_sha1_ctx_mgr_flush(m, &done);
                         return done;
                       });
                 }});
  // The avx512 managers need both AVX-512F and AVX-512BW. `sha` is the SHA extensions flag, which
  // the _ni managers require.
  const bool avx512 =
      __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  const bool sha = __builtin_cpu_supports("sha") != 0;
// Builds one entry per named manager; `runs` becomes the entry's `usable` flag.
#define FILECODE_ISAL_ENTRY(label, suffix, runs)                                                \
  all.push_back({label,                                                                         \
                 [](const Batch& b, std::vector<Sha1Sum>& out) {                                \
                   run_isal(b, out, _sha1_ctx_mgr_init_##suffix, _sha1_ctx_mgr_submit_##suffix, \
                            _sha1_ctx_mgr_flush_##suffix);                                      \
                 },                                                                             \
                 runs})
  FILECODE_ISAL_ENTRY("isa-l_crypto avx2 (x8)", avx2, __builtin_cpu_supports("avx2") != 0);
  FILECODE_ISAL_ENTRY("isa-l_crypto avx512 (x16)", avx512, avx512);
  FILECODE_ISAL_ENTRY("isa-l_crypto sse_ni (x2)", sse_ni, sha);
  FILECODE_ISAL_ENTRY("isa-l_crypto avx512_ni", avx512_ni, avx512 && sha);
#undef FILECODE_ISAL_ENTRY
  return all;
}

// Counts only this thread's CPU time, so time spent waiting while descheduled is not charged to a
// method.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Returns the text after ": " on the first line that starts with `key`, without its newline.
// Returns "?" when the file cannot be opened or no line matches. The key "model\t" matches the
// model line but not "model name".
std::string first_line_of(const char* path, const char* key) {
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    return "?";
  }
  char line[512];
  std::string found = "?";
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, key, std::strlen(key)) == 0) {
      const char* colon = std::strchr(line, ':');
      found = colon != nullptr ? colon + 2 : line;
      found.erase(found.find_last_not_of("\n") + 1);
      break;
    }
  }
  std::fclose(file);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 31;
  const std::string filter = argc > 2 ? argv[2] : "";

  // The size is 64 MiB plus 4096, a multiple of the 4096-byte alignment, as aligned_alloc
  // requires. It is also a multiple of 8, so the fill loop never writes past the end.
  constexpr std::size_t region_size = (std::size_t{64} << 20) + 4096;
  auto* region = static_cast<std::uint8_t*>(std::aligned_alloc(4096, region_size));
  // Fixed seeds, so every run hashes the same bytes and sizes.
  std::mt19937_64 rng(20261215);
  for (std::size_t i = 0; i < region_size; i += 8) {
    const std::uint64_t word = rng();
    std::memcpy(region + i, &word, 8);
  }

  std::vector<std::size_t> mixed;
  std::mt19937_64 sizes_rng(1024);
  for (int i = 0; i < 1024; ++i) {
    // Sizes range from 512 to 65,535 bytes: 512 plus a remainder modulo 65,024.
    mixed.push_back(512 + sizes_rng() % (64 * 1024 - 512));
  }
  const std::string only = argc > 3 ? argv[3] : "";
  std::vector<Batch> batches;
  // Each batch is built twice: once on 64-byte boundaries and once 16 bytes past them.
  for (const std::size_t skew : {std::size_t{0}, std::size_t{16}}) {
    batches.push_back(make_batch("16 x 1 MiB", std::vector<std::size_t>(16, std::size_t{1} << 20),
                                 region, region_size, skew));
    batches.push_back(make_batch("4,096 x 4 KiB", std::vector<std::size_t>(4096, 4096), region,
                                 region_size, skew));
    batches.push_back(make_batch("1,024 of 0.5-64 KiB", mixed, region, region_size, skew));
    batches.push_back(make_batch("256 x 4 KiB (in L2)", std::vector<std::size_t>(256, 4096), region,
                                 region_size, skew));
    // The same 16 buffers over and over: the bytes stay in L1 and L2, so
    // what is left against 16 x 1 MiB is the cost of starting and ending
    // messages.
    batches.push_back(make_batch("4,096 x 4 KiB of 64 KiB (in L2)",
                                 std::vector<std::size_t>(4096, 4096), region,
                                 std::size_t{64} << 10, skew));
  }
  // Drops the batches whose name lacks `only`. An empty `only` keeps them all, since find("")
  // returns 0.
  std::erase_if(batches, [&](const Batch& b) { return b.name.find(only) == std::string::npos; });

  std::vector<Entry> all = methods();
  std::vector<Entry> chosen;
  // Keeps usable methods that match the filter, plus any whose name starts with "one stream"
  // (rfind at 0 is a prefix test).
  for (Entry& entry : all) {
    if (entry.usable && (filter.empty() || entry.name.find(filter) != std::string::npos ||
                         entry.name.rfind("one stream", 0) == 0)) {
      chosen.push_back(std::move(entry));
    }
  }

  // Reports the CPU and the load before the runs, since a loaded machine can still slow the passes
  // through shared caches.
  std::printf("CPU: %s (family %s, model %s); load average before: ",
              first_line_of("/proc/cpuinfo", "model name").c_str(),
              first_line_of("/proc/cpuinfo", "cpu family").c_str(),
              first_line_of("/proc/cpuinfo", "model\t").c_str());
  if (FILE* load = std::fopen("/proc/loadavg", "r")) {
    char text[64] = {};
    if (std::fgets(text, sizeof text, load) != nullptr) {
      // Prints only the first 14 characters of /proc/loadavg.
      std::printf("%.14s", text);
    }
    std::fclose(load);
  }
  std::printf("\nbest of %d interleaved passes each, thread CPU time, GB/s (x one stream)\n\n",
              rounds);

  bool all_right = true;
  for (const Batch& batch : batches) {
    // Each best time starts at 1e9 seconds, so the first pass always replaces it.
    std::vector<double> best(chosen.size(), 1e9);
    std::vector<Sha1Sum> out(batch.data.size());
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t k = 0; k < chosen.size(); ++k) {
        // Each round starts at another method, so none always follows the same one.
        const std::size_t m = (k + static_cast<std::size_t>(round)) % chosen.size();
        // Zeroing `out` before every pass stops a method that leaves a digest unwritten from
        // passing on the previous method's result.
        std::fill(out.begin(), out.end(), Sha1Sum{});
        const double start = cpu_seconds();
        chosen[m].run(batch, out);
        const double took = cpu_seconds() - start;
        // Only the fastest pass is kept for each method.
        best[m] = std::min(best[m], took);
        if (out != batch.expected) {
          std::printf("WRONG DIGEST: %s on %s\n", chosen[m].name.c_str(), batch.name.c_str());
          all_right = false;
        }
      }
    }
    std::printf("%s (%.1f MiB)\n", batch.name.c_str(), static_cast<double>(batch.bytes) / 1048576);
    for (std::size_t m = 0; m < chosen.size(); ++m) {
      std::printf("  %-30s %6.2f GB/s  %5.2fx\n", chosen[m].name.c_str(),
                  static_cast<double>(batch.bytes) / best[m] / 1e9, best[0] / best[m]);
    }
    std::fflush(stdout);
  }
  std::free(region);
  // Exits with 1 if any pass of any method produced a wrong digest.
  return all_right ? 0 : 1;
}
