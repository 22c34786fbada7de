// The "error" word and the "message" of a failure record, from the library's
// error and the system's cause. The rules are the same on every OS; only the
// causes' own words and texts (cause_word, cause_message) are the system's.
#pragma once

#include <string>

#include "filecodes/system.hpp"

namespace filecodes {

std::string error_word(int error, int cause, const NativeString& path);
std::string error_message(int error, int cause, const NativeString& path);

}  // namespace filecodes
