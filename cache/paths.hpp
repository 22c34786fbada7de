// The one spelling of a file's path that names its entries: absolute, and
// tidied lexically, so that every way of writing the same path a batch may
// be given finds the same entry. Only the text is looked at, never the file
// system: `..` stays as it is, since which folder it leads to depends on
// symbolic links.
#pragma once

#include <cstddef>

namespace filecode::cache {

enum class PathStyle { posix, windows };

// Room enough in out for absolute_path's result.
constexpr std::size_t path_room(std::size_t base_size, std::size_t path_size) {
  return base_size + path_size + 4;
}

// Writes path, made absolute against base (an absolute folder, NULL when the
// working directory could not be had) and tidied, into out (path_room bytes,
// NUL-terminated), and returns its length; 0 when it cannot be made
// absolute.
//
// POSIX: a path not starting with '/' follows base; repeated slashes, a
// trailing one and "." components go. Windows: '/' is '\'; a drive's letter
// is upper-case; "\x" takes base's drive or share, "C:x" base when base is on
// C:, "\\?\..." is left as it is; then as on POSIX.
std::size_t absolute_path(PathStyle style, const char* base, const char* path, std::size_t size,
                          char* out) noexcept;

}  // namespace filecode::cache
