// UTF-8 and UTF-16 on Windows: the tool and the library take UTF-8, the
// system names files and takes console text in UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace filecode::platform {

enum class Utf8Errors { refuse, replace };

// UTF-8 to UTF-16. With `refuse`, anything that is not well-formed UTF-8
// fails the conversion; with `replace`, it becomes U+FFFD.
bool utf8_to_wide(std::string_view text, std::wstring& wide, Utf8Errors errors);

// UTF-16 that may hold unpaired surrogates, as Windows allows in arguments and
// file names, to UTF-8. Each unpaired surrogate becomes its own three-byte
// sequence (ED A0..BF xx), which is not valid UTF-8: an argument keeps a
// distinct, faithful spelling in messages, and as a path it fails to open
// instead of naming some other file through a replacement character.
std::string wide_to_utf8(std::wstring_view wide);

}  // namespace filecode::platform
