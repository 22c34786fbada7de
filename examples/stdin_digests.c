/* SHA-1 and CRC-64 of standard input, streamed in pieces and printed with
 * the library's code text. */
#include <filecode/filecode.h>
#include <stdio.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

int main(void) {
  static unsigned char buffer[65536];
  filecode_sha1_state sha1;
  uint64_t crc64 = 0;
  size_t got;
  unsigned char digest[FILECODE_SHA1_SIZE];
  char code[FILECODE_CODE_SIZE];

#if defined(_WIN32)
  _setmode(_fileno(stdin), _O_BINARY); /* the bytes as they are, no CR LF */
#endif
  filecode_sha1_init(&sha1); /* required before the first update */
  while ((got = fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    filecode_sha1_update(&sha1, buffer, got);
    crc64 = filecode_crc64(crc64, buffer, got);
  }
  if (ferror(stdin)) {
    perror("stdin");
    return 1;
  }
  filecode_sha1_final(&sha1, digest);
  filecode_sha1_code(digest, code);
  printf("sha1  %s\n", code);
  filecode_crc64_code(crc64, code);
  printf("crc64 %s\n", code);
  return 0;
}
