/*
 * Decodes UTF-8 into UTF-16 units, splitting code points at or above 0x10000 into surrogate pairs,
 * and throws on bad lead or continuation bytes or a truncated sequence.
 */
#include "support/wide.hpp"

#include <stdexcept>

namespace filecode::testing {

std::wstring utf8_to_wide(std::string_view text) {
  std::wstring wide;
  std::size_t i = 0;
  const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  while (i < text.size()) {
    const unsigned lead = byte(i);
    // The lead byte alone fixes the length; continuation bytes and the leads 0xC0 and 0xC1 land
    // below 0xC2 and are rejected next.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if ((lead >= 0x80 && lead < 0xC2) || lead > 0xF4 || i + length > text.size()) {
      throw std::invalid_argument("not UTF-8: " + std::string(text));
    }
    // 0x7F >> length keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    char32_t code_point = length == 1 ? lead : lead & (0x7FU >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) {
        throw std::invalid_argument("not UTF-8: " + std::string(text));
      }
      code_point = (code_point << 6) | (byte(i + k) & 0x3FU);
    }
    i += length;
    // For U+1F600, subtracting 0x10000 leaves 0xF600, giving the units 0xD83D and 0xDE00.
    if (code_point >= 0x10000) {
      code_point -= 0x10000;
      wide += static_cast<wchar_t>(0xD800 + (code_point >> 10));
      wide += static_cast<wchar_t>(0xDC00 + (code_point & 0x3FF));
    } else {
      wide += static_cast<wchar_t>(code_point);
    }
  }
  return wide;
}

}  // namespace filecode::testing
