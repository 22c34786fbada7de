// What the cache of codes costs per entry: stores of n entries as the batch
// makes them, then lookups of every one of them on 1 and more threads, and
// the process's peak memory. Never run by CTest: speed is measured, not
// asserted. Run build/bench/bench/cache_bench [entries [folder]] (see
// docs/performance.md).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cache/testing.hpp"
#include "filecode/cache.h"

namespace {

using Clock = std::chrono::steady_clock;
// Nanoseconds in a second: facts_of builds its times as seconds scaled by this, plus i
// nanoseconds.
constexpr std::int64_t second = 1000000000;
// The one device every entry's facts carry; open declares it to the cache each time.
constexpr std::uint64_t device = 1;

// A thousand files to a folder: i = 12345 gives /srv/bench/tree/folder0012/file00012345.dat.
std::string path_of(std::uint64_t i) {
  char path[96];
  std::snprintf(path, sizeof path, "/srv/bench/tree/folder%04" PRIu64 "/file%08" PRIu64 ".dat",
                i / 1000, i);
  return path;
}

// Facts that differ with i. Stores and lookups rebuild them the same way, so the lookup for i
// presents exactly the facts stored for i.
filecode_file_facts facts_of(std::uint64_t i) {
  const std::int64_t time = std::int64_t{1600000000} * second + static_cast<std::int64_t>(i);
  return {device, 1000000 + i, 4096 + i, time, time};
}

// Multiplying i by a fixed odd number gives distinct 64-bit values. Each is printed as 40
// zero-padded uppercase hex digits, cut to fit FILECODE_CODE_SIZE.
std::string code_of(std::uint64_t i) {
  char code[FILECODE_CODE_SIZE];
  std::snprintf(code, sizeof code, "%040" PRIX64, i * 0x9E3779B97F4A7C15u);
  return code;
}

// Any failure to open ends the program with the cache's reason. The device is declared on every
// open, including each reopen for the lookup runs.
filecode_cache* open(const std::string& file) {
  filecode_cache* cache = nullptr;
  char why[512];
  if (filecode_cache_open(file.c_str(), &cache, why, sizeof why) != FILECODE_CACHE_OK) {
    std::fprintf(stderr, "cache_bench: %s\n", why);
    std::exit(1);
  }
  filecode::cache::testing::declare_device(cache, device, true);
  return cache;
}

// Mean nanoseconds per operation: 2 s over 1,000,000 entries gives 2000 ns.
double ns_since(Clock::time_point start, std::uint64_t count) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
         static_cast<double>(count);
}

// On Linux ru_maxrss is in KiB, hence the division by 1024 where it is printed.
long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::filesystem::path folder =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();
  const std::string file = (folder / "cache_bench.db").string();
  // Start from no cache file, so the stores fill an empty one.
  std::filesystem::remove(file);

  filecode_cache* cache = open(file);
  filecode_code_store store = filecode_cache_store(cache, 0);
  auto start = Clock::now();
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::string path = path_of(i);
    const filecode_file_facts facts = facts_of(i);
    store.store(store.context, FILECODE_SHA1, path.c_str(), &facts, code_of(i).c_str());
  }
  // Closing is inside the timed span, as the message below states.
  filecode_cache_close(cache, nullptr, 0);
  std::printf("store, one thread, %" PRIu64 " entries: %.0f ns an entry (close included)\n",
              entries, ns_since(start, entries));
  std::printf("  file: %.1f MiB\n",
              static_cast<double>(std::filesystem::file_size(file)) / (1 << 20));

  const unsigned cpus = std::thread::hardware_concurrency();
  // Ordered walks first, then spread ones, each with 1, 2, 4, ... threads up to the CPU count. If
  // hardware_concurrency reports 0, no lookup runs at all.
  for (const bool in_order : {true, false})
    for (unsigned threads = 1; threads <= cpus; threads *= 2) {
      cache = open(file);
      store = filecode_cache_store(cache, 0);
      std::atomic<std::uint64_t> hits{0};
      // Each thread does at most 200,000 lookups, whatever the entry count.
      const std::uint64_t each = std::min<std::uint64_t>(entries, 200000);
      start = Clock::now();
      std::vector<std::thread> workers;
      for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          std::uint64_t found = 0;
          char code[FILECODE_CODE_SIZE];
          // In the order of the paths, as a walk of the tree gives them, each
          // thread its own part; or spread over the whole table.
          for (std::uint64_t n = 0; n < each; ++n) {
            // With 1,000,000 entries and each = 200,000, thread 2 walks i = 400,000 upward. The
            // modulo wraps any slice that runs past the end.
            const std::uint64_t i =
                in_order ? (t * each + n) % entries : (n * 2654435761u + t * 7919u) % entries;
            const std::string path = path_of(i);
            const filecode_file_facts facts = facts_of(i);
            // Lookup's return value is added as a count of hits.
            found += static_cast<std::uint64_t>(
                store.lookup(store.context, FILECODE_SHA1, path.c_str(), &facts, code));
          }
          hits += found;
        });
      }
      for (std::thread& worker : workers) {
        worker.join();
      }
      // Wall time over all lookups of all threads. Multiplying by threads gives what each lookup
      // costs its own thread.
      const double per_lookup = ns_since(start, each * threads);
      std::printf(
          "lookup %s, %u threads: %.0f ns a lookup across threads (%.0f ns on each), %" PRIu64
          " of %" PRIu64 " found\n",
          in_order ? "in order" : "spread", threads, per_lookup, per_lookup * threads, hits.load(),
          each * threads);
      filecode_cache_close(cache, nullptr, 0);
    }
  std::printf("peak memory: %.1f MiB\n", static_cast<double>(peak_kib()) / 1024);
  std::filesystem::remove(file);
  return 0;
}
