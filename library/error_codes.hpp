// The C interface's error values for the frame's outcomes, written once for
// the one-file calls and the batch.
#pragma once

#include "file_code/frame.hpp"
#include "filecode/filecode.h"

namespace filecode::library {

inline int error_of(FileCodeStatus status) noexcept {
  switch (status) {
    case FileCodeStatus::ok:
      return FILECODE_OK;
    case FileCodeStatus::cannot_open:
      return FILECODE_E_OPEN;
    case FileCodeStatus::out_of_memory:
      return FILECODE_E_NOMEM;
    case FileCodeStatus::cannot_read:
      return FILECODE_E_READ;
  }
  return FILECODE_E_READ;
}

}  // namespace filecode::library
