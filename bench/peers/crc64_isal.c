/* CRC-64/XZ of a file by ISA-L, printed in decimal. crc64_ecma_refl takes
 * and returns the finished CRC (it inverts on the way in and out), so the
 * seed 0 and chaining across reads give CRC-64/XZ. */
#include <inttypes.h>
#include <isa-l/crc64.h>

#include "read_loop.h"

static void update(void* context, const unsigned char* data, size_t size) {
  uint64_t* crc = context;
  *crc = crc64_ecma_refl(*crc, data, size);
}

int main(int argc, char** argv) {
  uint64_t crc = 0;
  if (read_whole_file(only_argument(argc, argv), update, &crc) != 0) {
    return 1;
  }
  printf("%" PRIu64 "\n", crc);
  return 0;
}
