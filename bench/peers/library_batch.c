/* The codes of many files from one filecode_file_codes call, one line each
 * as sha1sum prints them.
 * Usage: library_batch sha1|crc64 THREADS FILE... (THREADS 0: one per CPU) */
#include <filecode/filecode.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc < 3 || (strcmp(argv[1], "sha1") != 0 && strcmp(argv[1], "crc64") != 0)) {
    fprintf(stderr, "usage: %s sha1|crc64 THREADS FILE...\n", argv[0]);
    return 2;
  }
  const int kind = strcmp(argv[1], "sha1") == 0 ? FILECODE_SHA1 : FILECODE_CRC64;
  const unsigned threads = (unsigned)strtoul(argv[2], NULL, 10);
  const size_t count = (size_t)(argc - 3);
  char(*codes)[FILECODE_CODE_SIZE] = malloc((count + 1) * sizeof *codes);
  int* errors = malloc((count + 1) * sizeof *errors);
  if (codes == NULL || errors == NULL) {
    fputs("out of memory\n", stderr);
    return 1;
  }
  filecode_file_codes(kind, count, (const char* const*)(argv + 3), codes, errors, threads);
  int status = 0;
  for (size_t i = 0; i < count; ++i) {
    if (errors[i] != FILECODE_OK) {
      fprintf(stderr, "%s: %s\n", argv[i + 3], filecode_strerror(errors[i]));
      status = 1;
      continue;
    }
    printf("%s  %s\n", codes[i], argv[i + 3]);
  }
  free(codes);
  free(errors);
  return status;
}
