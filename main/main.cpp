// Entry point: hand the argument vector to the front end, write what it
// produced, and return its status.
#include "main/run.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  filecode::platform::prepare_process();
  filecode::RunOutput output;
  try {
    const std::vector<std::string> argv_copy = filecode::platform::arguments(argc, argv);
    output = filecode::run(argv_copy);
  } catch (...) {
    // Only allocation can fail out here; the empty code is still the answer.
    output = {0, filecode::result_line({}), {}};
  }
  if (!output.err.empty()) {
    filecode::platform::write_stderr(output.err);
  }
  if (!output.out.empty()) {
    filecode::platform::write_stdout(output.out);
  }
  return output.status;
}
