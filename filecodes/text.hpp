// Text forms the program reads and writes: UTF-8 checks, JSON strings,
// base64, the escaped names of GNU checksum lines, and WTF-8 (UTF-8 that
// also spells unpaired UTF-16 surrogates, so that any Windows name has a
// byte form).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace filecodes {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view text);

// Appends `text`, which must be valid UTF-8, as a JSON string in quotes.
void append_json_string(std::string& out, std::string_view text);

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// GNU sha1sum's escaping of a name in a checksum line: a backslash, a line
// feed or a carriage return in it makes the line start with a backslash and
// those three characters be written as \\, \n and \r.
bool sum_name_needs_escape(std::string_view name);
void append_sum_name(std::string& out, std::string_view name);
// The reverse; nullopt for a backslash followed by anything else.
std::optional<std::string> sum_name_unescape(std::string_view name);

// UTF-16 (any sequence of code units) as WTF-8, and back. The decoder takes
// WTF-8 (so valid UTF-8 too) and gives nullopt for anything else.
std::string wtf8_from_utf16(std::u16string_view text);
std::optional<std::u16string> utf16_from_wtf8(std::string_view text);

// The canonical text of a code as the library prints it: 40 upper-case hex
// digits for SHA-1, the decimal number without leading zeros for CRC-64;
// nullopt if `text` is no code of that kind. Either hex case is accepted.
std::optional<std::string> canonical_sha1(std::string_view text);
std::optional<std::string> canonical_crc64(std::string_view text);

void append_number(std::string& out, std::uint64_t value);

}  // namespace filecodes
