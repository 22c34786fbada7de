// UTF-8 and UTF-16 for the Windows side of the tests. Unlike the tool's own
// conversion, this one also carries unpaired surrogates (as three-byte
// sequences ED A0..BF xx), so a test can hand the tool an argument no valid
// UTF-8 string could spell.
#pragma once

#include <string>
#include <string_view>

namespace filecode::testing {

// Throws std::invalid_argument on bytes that decode to no UTF-16 unit.
std::wstring utf8_to_wide(std::string_view text);

}  // namespace filecode::testing
