// getsha1 and getcrc64: a file's code as text, for C++ callers (the tool).
//
// They live here, beside the frame they wrap, and are written inline in this
// header so that the std::string they return is compiled into the caller:
// the objects of this folder go into libfilecode, which uses nothing of the
// C++ runtime.
#pragma once

#include <string>

#include "file_code/frame.hpp"

namespace filecode {

namespace detail {

inline std::string code_text(CodeKind kind, const std::string& path) {
  const FileCode code = file_code(kind, path.data(), path.size());
  try {
    return std::string(code.text());
  } catch (...) {
    return {};  // no memory even for the code: the empty code, as for any fault
  }
}

}  // namespace detail

// The SHA-1 of the file's bytes as 40 upper-case hex digits, or "" if the file
// cannot be opened or read, or anything else goes wrong. Never throws.
inline std::string getsha1(const std::string& path) {
  return detail::code_text(CodeKind::sha1, path);
}

// The CRC-64/XZ of the file's bytes as an unsigned decimal, or "" on any failure.
// Never throws.
inline std::string getcrc64(const std::string& path) {
  return detail::code_text(CodeKind::crc64, path);
}

}  // namespace filecode
