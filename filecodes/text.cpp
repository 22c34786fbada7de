/*
 * Converts between the text forms the program reads and writes: strict UTF-8 checking, JSON string
 * quoting, base64, the backslash escaping of names in checksum lines, UTF-16 and WTF-8, and the
 * canonical text of SHA-1 and CRC-64 codes. Two helpers do the UTF-8 work: decode_one reads one
 * sequence, and append_utf8 writes one code point. valid_utf8 and utf16_from_wtf8 both use
 * decode_one, and differ only in whether surrogate code points are allowed. wtf8_from_utf16 writes
 * each code point with append_utf8, and canonical_crc64 builds its result with append_number.
 */
#include "filecodes/text.hpp"

#include <array>
#include <charconv>

namespace filecodes {

namespace {

// The length of the UTF-8 (allow_surrogates: WTF-8) sequence at text[at] and
// its code point, or 0 if there is none there.
std::size_t decode_one(std::string_view text, std::size_t at, bool allow_surrogates,
                       char32_t& point) {
  // The caller must pass at < text.size(); bytes past the lead are read only after the length
  // check below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    point = lead;
    return 1;
  }
  // Leads C0 and C1 are left out because they could only begin an overlong two-byte form, and F5
  // and up because they would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, point = lead & 0x1Fu, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, point = lead & 0x0Fu, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, point = lead & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text, such as a lone E2 as the last byte, is rejected
  // before any continuation byte is read.
  if (text.size() - at < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) {
      return 0;
    }
    point = (point << 6) | (byte(i) & 0x3Fu);
  }
  // The check against min rejects the overlong forms that a lead alone cannot reveal: E0 80 80
  // decodes to 0, which is below 0x800.
  if (point < min || point > 0x10FFFF) {
    return 0;
  }
  if (!allow_surrogates && point >= 0xD800 && point <= 0xDFFF) {
    return 0;
  }
  return length;
}

// Takes any point up to U+10FFFF. A surrogate gets the three-byte form, which is how WTF-8 spells
// an unpaired surrogate.
void append_utf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

constexpr std::string_view base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    // Names are mostly ASCII: step over it eight bytes at a time.
    while (text.size() - at >= 8) {
      std::uint64_t word = 0;
      for (std::size_t i = 0; i < 8; ++i) {
        word |= std::uint64_t{static_cast<unsigned char>(text[at + i])} << (8 * i);
      }
      // The test fails if any of the eight bytes has its top bit set. The loop then stops, and
      // decoding resumes at the first of the eight bytes, which decode_one also handles when it is
      // ASCII.
      if ((word & 0x8080808080808080u) != 0) {
        break;
      }
      at += 8;
    }
    // This is reached when the fast loop consumed the rest of the text. Without this check,
    // decode_one would read past the end.
    if (at == text.size()) {
      break;
    }
    char32_t point = 0;
    const std::size_t length = decode_one(text, at, false, point);
    if (length == 0) {
      return false;
    }
    at += length;
  }
  return true;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes of 0x80 and above pass through unescaped, which is why the text must already be valid
    // UTF-8. Runs of plain bytes are copied in one append, from the index plain up to the byte
    // being escaped.
    if (c >= 0x20 && c != '"' && c != '\\') {
      continue;
    }
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four output characters for every three input bytes or fewer. For example, "M" has its 8 bits
  // split into indices 19 and 16, giving "TQ==".
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) {
    return std::uint32_t{static_cast<unsigned char>(bytes[k])};
  };
  for (; bytes.size() - i >= 3; i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) {
      out += base64_alphabet[(v >> shift) & 63];
    }
  }
  if (bytes.size() - i == 1) {
    const std::uint32_t v = at(i) << 16;
    out += base64_alphabet[v >> 18];
    out += base64_alphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += base64_alphabet[v >> 18];
    out += base64_alphabet[(v >> 12) & 63];
    out += base64_alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Only padded input is accepted. Empty input decodes to an empty string.
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t v = 0;
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // A '=' counts as padding only in the last quartet, at position 2 or 3, and at position 2
      // only when position 3 is also '='. Each '=' still shifts v by 6 bits, so the real bytes
      // stay in bits 23 to 8 whatever the padding.
      if (c == '=' && i + 4 == text.size() && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        ++padding;
        v <<= 6;
        continue;
      }
      const std::size_t digit = base64_alphabet.find(c);
      // A digit after a '=', or a character outside the alphabet, makes the whole input invalid.
      if (digit == std::string_view::npos || padding > 0) {
        return std::nullopt;
      }
      v = v << 6 | static_cast<std::uint32_t>(digit);
    }
    out += static_cast<char>(v >> 16);
    // One '=' leaves two bytes and two '=' leave one byte, matching the padding that base64_encode
    // writes.
    if (padding < 2) {
      out += static_cast<char>((v >> 8) & 0xFF);
    }
    if (padding < 1) {
      out += static_cast<char>(v & 0xFF);
    }
  }
  return out;
}

bool sum_name_needs_escape(std::string_view name) {
  return name.find_first_of("\\\n\r") != std::string_view::npos;
}

void append_sum_name(std::string& out, std::string_view name) {
  for (const char c : name) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
}

std::optional<std::string> sum_name_unescape(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '\\') {
      out += name[i];
      continue;
    }
    // A backslash at the very end has no escape to complete, so the name is rejected.
    if (++i == name.size()) {
      return std::nullopt;
    }
    switch (name[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

std::string wtf8_from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t point = text[i];
    // Only a lead followed directly by a trail becomes one code point. Any unpaired surrogate is
    // written as its own three-byte form, so every sequence of UTF-16 code units has a byte form.
    if (point >= 0xD800 && point <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      point = 0x10000 + ((point - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    }
    append_utf8(out, point);
  }
  return out;
}

std::optional<std::u16string> utf16_from_wtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  bool after_lead_surrogate = false;
  for (std::size_t at = 0; at < text.size();) {
    char32_t point = 0;
    const std::size_t length = decode_one(text, at, true, point);
    if (length == 0) {
      return std::nullopt;
    }
    // A lead surrogate spelled alone and then a trail one would be a pair in
    // UTF-16: that is not WTF-8, which spells the pair as one code point.
    const bool lead = point >= 0xD800 && point <= 0xDBFF;
    // A WTF-8 lead and trail spelled separately would make a valid pair on re-encoding. Rejecting
    // them keeps each UTF-16 string with exactly one WTF-8 spelling.
    if (after_lead_surrogate && point >= 0xDC00 && point <= 0xDFFF) {
      return std::nullopt;
    }
    after_lead_surrogate = lead;
    at += length;
    if (point >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(point);
    }
  }
  return out;
}

std::optional<std::string> canonical_sha1(std::string_view text) {
  if (text.size() != 40) {
    return std::nullopt;
  }
  // The result is a copy with a to f raised to A to F; any other non-hex character rejects the
  // whole code.
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> canonical_crc64(std::string_view text) {
  if (text.empty() || text.size() > 20) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  // from_chars takes no sign, reports overflow past 2^64-1 as an error, and accepts leading zeros.
  // Those zeros vanish when the value is printed, so "007" becomes "7".
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  std::string out;
  append_number(out, value);
  return out;
}

void append_number(std::string& out, std::uint64_t value) {
  // Twenty characters hold the largest uint64 value, 18446744073709551615, so to_chars cannot run
  // out of room.
  std::array<char, 20> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), result.ptr);
}

}  // namespace filecodes
