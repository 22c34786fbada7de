// What the tests reach inside the cache: its clock, what it knows of a
// device's file system, how long it waits for another run's lock, and its
// pending writes. Not part of the C interface: the shared library does not
// export these; the tests link the archive.
#pragma once

#include <cstdint>

#include "filecode/cache.h"

namespace filecode::cache::testing {

// How far before the time of a store the later of a file's mtime and ctime
// must be for its entry to be trusted.
extern const std::int64_t racy_margin_ns;

// Nanoseconds since 1970-01-01 UTC, as the cache reads the time.
using Clock = std::int64_t (*)(void* context);
void set_clock(filecode_cache* cache, Clock clock, void* context) noexcept;

// Decides the device as if its file system had been asked.
void declare_device(filecode_cache* cache, std::uint64_t device, bool has_change_times) noexcept;

void set_busy_timeout(filecode_cache* cache, int milliseconds) noexcept;

// Writes the stores still pending; returns as filecode_cache_problem.
int flush(filecode_cache* cache) noexcept;

}  // namespace filecode::cache::testing
