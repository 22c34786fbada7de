// The codes of the files named, from one filecode_file_codes call, one line
// a file: its error value and its code. The fault-injection test runs it
// under strace, since a read failure in the middle of one file of a batch can
// only be made by the system.
//
// Usage: batch_codes sha1|crc64 THREADS FILE...
#include <filecode/filecode.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s sha1|crc64 THREADS FILE...\n", argv[0]);
    return 2;
  }
  const int kind = std::strcmp(argv[1], "sha1") == 0 ? FILECODE_SHA1 : FILECODE_CRC64;
  const auto threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const auto count = static_cast<std::size_t>(argc - 3);
  std::vector<char> codes(count * FILECODE_CODE_SIZE + 1);
  std::vector<int> errors(count + 1);
  const int returned = filecode_file_codes(
      kind, count, argv + 3, reinterpret_cast<char(*)[FILECODE_CODE_SIZE]>(codes.data()),
      errors.data(), threads);
  for (std::size_t i = 0; i < count; ++i) {
    std::printf("%d %s\n", errors[i], &codes[i * FILECODE_CODE_SIZE]);
  }
  return returned == FILECODE_OK ? 0 : 1;
}
