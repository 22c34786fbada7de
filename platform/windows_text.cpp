#include <windows.h>

#include <climits>

#include "platform/windows_text.hpp"

namespace filecode::platform {

namespace {

void append_utf8(std::string& out, char32_t code_point) {
  const auto byte = [&out](char32_t value) { out.push_back(static_cast<char>(value)); };
  if (code_point < 0x80) {
    byte(code_point);
  } else if (code_point < 0x800) {
    byte(0xC0 | (code_point >> 6));
    byte(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    byte(0xE0 | (code_point >> 12));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  } else {
    byte(0xF0 | (code_point >> 18));
    byte(0x80 | ((code_point >> 12) & 0x3F));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  }
}

// Unpaired surrogates spelled as their own three-byte sequences.
std::string wide_to_utf8_lossless(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size() * 3);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char32_t unit = wide[i];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    if (high && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      const char32_t low = wide[++i];
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace

bool utf8_to_wide(std::string_view text, std::wstring& wide, Utf8Errors errors) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    return false;
  }
  const DWORD flags = errors == Utf8Errors::refuse ? MB_ERR_INVALID_CHARS : 0;
  const int text_size = static_cast<int>(text.size());
  const int wide_size = ::MultiByteToWideChar(CP_UTF8, flags, text.data(), text_size, nullptr, 0);
  if (wide_size <= 0) {
    return false;
  }
  wide.assign(static_cast<std::size_t>(wide_size), L'\0');
  return ::MultiByteToWideChar(CP_UTF8, flags, text.data(), text_size, wide.data(), wide_size) ==
         wide_size;
}

std::string wide_to_utf8(std::wstring_view wide) {
  if (wide.empty()) {
    return {};
  }
  if (wide.size() <= static_cast<std::size_t>(INT_MAX / 3)) {
    const int wide_size = static_cast<int>(wide.size());
    // Well-formed text, the usual case, goes through the system converter.
    const int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), wide_size,
                                           nullptr, 0, nullptr, nullptr);
    if (size > 0) {
      std::string text(static_cast<std::size_t>(size), '\0');
      if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), wide_size, text.data(),
                                size, nullptr, nullptr) == size) {
        return text;
      }
    }
  }
  return wide_to_utf8_lossless(wide);
}

}  // namespace filecode::platform
