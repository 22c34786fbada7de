// The feature reader for targets without accelerated variants (or without a
// reader yet): nothing is known, so only the portable variants run.
#include "digest/internal/cpu.hpp"

namespace filecode::digest {

CpuFeatures read_cpu_features() {
  return {};
}

}  // namespace filecode::digest
