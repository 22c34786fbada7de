/*
 * Opens the codes cache the user names, or the default place, hands its store to the library, and
 * turns each of its problems into a console warning so that the run goes on without it. Every
 * failure in the constructor leaves cache_ null, and store(), prune() and close() all check that.
 * close() clears cache_ before it reports, so the destructor's call after an explicit close does
 * nothing.
 */
#include "filecodes/codes_cache.hpp"

#include <cstddef>

namespace filecodes {

namespace {

// Room for the library's reason text; each call gets its own buffer, which stays empty when the
// library writes none.
constexpr std::size_t why_size = 512;

}  // namespace

CodesCache::CodesCache(const std::string& path, bool refresh, Console& console)
    : console_(console) {
  std::optional<NativeString> name = path.empty() ? default_cache_path() : native_name(path);
  if (!name) {
    label_ = path;
    warn(std::string(path.empty() ? "no place for it: neither XDG_CACHE_HOME nor HOME is set"
                                  : "no such name") +
         "; going on without it");
    return;
  }
  label_ = name_bytes(*name);
  char why[why_size] = "";
#if defined(_WIN32)
  const int opened = filecode_cache_open_w(name->c_str(), &cache_, why, sizeof why);
#else
  const int opened = filecode_cache_open(name->c_str(), &cache_, why, sizeof why);
#endif
  // A success status with no handle counts as a failure too, so a null cache_ is the one sign of
  // an unusable cache.
  if (opened != FILECODE_CACHE_OK || cache_ == nullptr) {
    cache_ = nullptr;
    // The library's own reason is preferred; its text for the status code is the fallback.
    warn(std::string(why[0] != '\0' ? why : filecode_cache_strerror(opened)) +
         "; going on without it");
    return;
  }
  const unsigned flags = refresh ? FILECODE_CACHE_REFRESH : 0U;
#if defined(_WIN32)
  store_ = filecode_cache_store_w(cache_, flags);
#else
  store_ = filecode_cache_store(cache_, flags);
#endif
}

CodesCache::~CodesCache() {
  close();
}

void CodesCache::prune() {
  if (cache_ == nullptr) {
    return;
  }
  std::uint64_t dropped = 0;
  char why[why_size] = "";
  if (filecode_cache_prune(cache_, &dropped, why, sizeof why) != FILECODE_CACHE_OK) {
    warn(std::string("could not drop the entries of files that are gone: ") + why);
    return;
  }
  console_.message(label_ + ": " + std::to_string(dropped) +
                   (dropped == 1 ? " entry" : " entries") + " of files that are gone dropped");
}

void CodesCache::close() {
  if (cache_ == nullptr) {
    return;
  }
  char why[why_size] = "";
  const int closed = filecode_cache_close(cache_, why, sizeof why);
  // Cleared before the result is looked at, so that a failed close is never tried again by the
  // destructor.
  cache_ = nullptr;
  if (closed != FILECODE_CACHE_OK) {
    warn(std::string("not every code was kept: ") +
         (why[0] != '\0' ? why : filecode_cache_strerror(closed)));
  }
}

void CodesCache::warn(const std::string& what) {
  console_.message("warning: cache " + label_ + ": " + what);
}

}  // namespace filecodes
