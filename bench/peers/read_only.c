/* The floor: reads the file the same way as the other peers, hashes nothing. */
#include "read_loop.h"

static void ignore(void* context, const unsigned char* data, size_t size) {
  (void)context;
  (void)data;
  (void)size;
}

int main(int argc, char** argv) {
  return read_whole_file(only_argument(argc, argv), ignore, NULL);
}
