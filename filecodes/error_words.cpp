/*
 * Turns a library error and a system cause into the short word and the message of a failure
 * record. Whenever denied_as_folder holds for the cause and path of an open or read failure, both
 * functions report a directory, so the word and the message always agree on that case.
 */
#include "filecodes/error_words.hpp"

#include <filecode/filecode.h>

namespace filecodes {

std::string error_word(int error, int cause, const NativeString& path) {
  switch (error) {
    case FILECODE_E_PATH:
      return "not-found";
    case FILECODE_E_NOMEM:
      return "no-memory";
    case FILECODE_E_CHANGED:
      return "changing";
    case FILECODE_E_OPEN:
    case FILECODE_E_READ: {
      if (denied_as_folder(cause, path)) {
        return "is-directory";
      }
      if (cause == 0) {
        return error == FILECODE_E_OPEN ? "open" : "read";
      }
      // A cause without a word of its own gets that of the step it struck in.
      const std::string word = cause_word(cause);
      // For example, an open failure whose cause_word is "read" becomes "open"; any other word of
      // the cause is kept as it is.
      return error == FILECODE_E_OPEN && word == "read" ? "open" : word;
    }
    default:
      return "read";
  }
}

std::string error_message(int error, int cause, const NativeString& path) {
  // A path error gets this fixed text whatever the cause.
  if (error == FILECODE_E_PATH) {
    return "an empty name names no file";
  }
  if (denied_as_folder(cause, path)) {
    return "Is a directory";
  }
  if (cause != 0) {
    return cause_message(cause);
  }
  return filecode_strerror(error);
}

}  // namespace filecodes
