// Paths made absolute and tidied as entries name them (paths.hpp).
#include "cache/paths.hpp"

#include <cstring>

namespace filecode::cache {

namespace {

// A forward slash always separates; a backslash separates only in the Windows style, so on POSIX
// "a\b" stays one component.
bool is_separator(PathStyle style, char c) {
  return c == '/' || (style == PathStyle::windows && c == '\\');
}

// Appends each component of text[0, size) to out at `at` behind a separator,
// but the empty ones and ".".
std::size_t append_components(PathStyle style, const char* text, std::size_t size, char* out,
                              std::size_t at) {
  // Each kept component is written behind this separator, so a non-empty result always begins with
  // one and never ends with one; nothing is NUL-terminated here, which the callers do.
  const char separator = style == PathStyle::windows ? '\\' : '/';
  std::size_t i = 0;
  // Runs of separators are skipped before each component. For example, "a//./b" appended at 0
  // gives "/a/b", and ".." is copied like any other name.
  while (i < size) {
    while (i < size && is_separator(style, text[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < size && !is_separator(style, text[i])) {
      ++i;
    }
    const std::size_t length = i - start;
    if (length == 0 || (length == 1 && text[start] == '.')) {
      continue;
    }
    out[at++] = separator;
    std::memcpy(out + at, text + start, length);
    at += length;
  }
  return at;
}

// A relative or empty path needs base to start with '/'. Base's components come first, so base
// "/home/u/" and path "src/./x.c" give "/home/u/src/x.c". A path given as "/" or only slashes
// leaves at at 0, and the root "/" is written instead.
std::size_t posix_path(const char* base, const char* path, std::size_t size, char* out) {
  std::size_t at = 0;
  if (size == 0 || path[0] != '/') {
    if (base == nullptr || base[0] != '/') {
      return 0;
    }
    at = append_components(PathStyle::posix, base, std::strlen(base), out, at);
  }
  at = append_components(PathStyle::posix, path, size, out, at);
  // Nothing was appended, so the result is the root alone.
  if (at == 0) {
    out[at++] = '/';
  }
  out[at] = '\0';
  return at;
}

// How a Windows path begins, and where its components start.
enum class Form { relative, rooted, drive_relative, drive_absolute, share, verbatim };
struct Start {
  Form form;
  std::size_t components;
};

// Reads only the first n bytes, either separator style counting. For "\\srv\sh\a" the share loops
// stop at index 8, so components is 8 and the root is "\\srv\sh". A verbatim path sets components
// to n so that nothing is tidied after it.
Start start_of(const char* p, std::size_t n) {
  const auto separator = [&](std::size_t i) {
    return i < n && is_separator(PathStyle::windows, p[i]);
  };
  if (n >= 4 && separator(0) && separator(1) && p[2] == '?' && separator(3)) {
    return {Form::verbatim, n};
  }
  if (separator(0) && separator(1)) {
    // \\server\share: both names are the root.
    std::size_t i = 2;
    while (i < n && !separator(i)) {
      ++i;
    }
    if (i < n) {
      ++i;
      while (i < n && !separator(i)) {
        ++i;
      }
    }
    return {Form::share, i};
  }
  // Guards p[0] when n is 0, which then falls through to relative.
  const char letter = n > 0 ? p[0] : '\0';
  if (n >= 2 && p[1] == ':' &&
      ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) {
    return {separator(2) ? Form::drive_absolute : Form::drive_relative, 2};
  }
  return {separator(0) ? Form::rooted : Form::relative, 0};
}

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The root of an absolute path (drive or share), its separators '\'.
std::size_t write_root(const char* p, const Start& start, char* out) {
  if (start.form == Form::share) {
    for (std::size_t i = 0; i < start.components; ++i) {
      out[i] = p[i] == '/' ? '\\' : p[i];
    }
    return start.components;
  }
  out[0] = upper(p[0]);
  out[1] = ':';
  return 2;
}

// Verbatim paths are copied byte for byte, so out must hold size + 1 bytes. Drive-absolute and
// share paths bring their own root. Every other form borrows base's root, and base must itself be
// drive-absolute or a share.
std::size_t windows_path(const char* base, const char* path, std::size_t size, char* out) {
  const Start start = start_of(path, size);
  if (start.form == Form::verbatim) {
    std::memcpy(out, path, size);
    out[size] = '\0';
    return size;
  }
  std::size_t at = 0;
  std::size_t root_end = 0;
  if (start.form == Form::drive_absolute || start.form == Form::share) {
    at = root_end = write_root(path, start, out);
  } else {
    const std::size_t base_size = base == nullptr ? 0 : std::strlen(base);
    // A null base is read as "" so start_of sees a relative form and the call returns 0.
    const Start base_start = start_of(base == nullptr ? "" : base, base_size);
    if (base_start.form != Form::drive_absolute && base_start.form != Form::share) {
      return 0;
    }
    if (start.form == Form::drive_relative &&
        (base_start.form != Form::drive_absolute || upper(base[0]) != upper(path[0]))) {
      return 0;  // another drive's working directory, which only the system knows
    }
    at = root_end = write_root(base, base_start, out);
    // A rooted "\x" keeps only base's root; relative and drive-relative paths also keep base's
    // folders, so base "C:\w" with "c:x" gives "C:\w\x".
    if (start.form != Form::rooted) {
      at = append_components(PathStyle::windows, base + base_start.components,
                             base_size - base_start.components, out, at);
    }
  }
  at = append_components(PathStyle::windows, path + start.components, size - start.components, out,
                         at);
  // Nothing followed the root, so "C:" becomes "C:\" and "\\srv\sh\" keeps one trailing backslash.
  if (at == root_end) {
    out[at++] = '\\';
  }
  out[at] = '\0';
  return at;
}

}  // namespace

// Only the style picks the rules; base is read only when path is not already absolute in that
// style.
std::size_t absolute_path(PathStyle style, const char* base, const char* path, std::size_t size,
                          char* out) noexcept {
  return style == PathStyle::windows ? windows_path(base, path, size, out)
                                     : posix_path(base, path, size, out);
}

}  // namespace filecode::cache
