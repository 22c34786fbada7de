// The run's cache of codes (--cache): opened before the batch, its store
// handed to the library, its problems told as warnings after. A cache that
// cannot be used is never a failure of the run: the run goes on without it,
// and its codes and exit status are what they would be.
#pragma once

#include <filecode/cache.h>

#include <cstdint>
#include <optional>
#include <string>

#include "filecodes/console.hpp"
#include "filecodes/system.hpp"

namespace filecodes {

class CodesCache {
 public:
  // `path` empty: the default place (default_cache_path()). With `refresh`
  // every file is read again and its entry written anew (--rehash).
  CodesCache(const std::string& path, bool refresh, Console& console);
  ~CodesCache();
  CodesCache(const CodesCache&) = delete;
  CodesCache& operator=(const CodesCache&) = delete;

  // The store for the batch; null when the cache could not be opened.
  const filecode_code_store* store() const { return open() ? &store_ : nullptr; }
  bool open() const { return cache_ != nullptr; }

  // Drops the entries of files that no longer exist (--cache-prune), and
  // says how many.
  void prune();

  // Writes what is pending and tells what cost entries, if anything did.
  void close();

 private:
  void warn(const std::string& what);
  Console& console_;
  std::string label_;  // the cache's path, as the user may know it
  filecode_cache* cache_ = nullptr;
  filecode_code_store store_{};
};

}  // namespace filecodes
