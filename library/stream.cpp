// The helper threads of a batch.
#include "library/stream.hpp"

namespace filecode::library {

bool start_helper(Helpers& helpers) noexcept {
  if (helpers.started == helpers.room) {
    return false;
  }
  if (!start_thread(helpers.threads[helpers.started], helpers.main, helpers.argument,
                    helpers.small_stacks)) {
    // A failed start lowers room to the threads already started, so every later call returns false
    // at once without trying again.
    helpers.room = helpers.started;
    return false;
  }
  ++helpers.started;
  return true;
}

}  // namespace filecode::library
