/* The codes of many files in one process through libfilecode, one line each
 * as sha1sum prints them: what a calling program that links the library does
 * instead of starting filecode once per file.
 * Usage: library_files sha1|crc64 FILE... */
#include <filecode/filecode.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc < 2 || (strcmp(argv[1], "sha1") != 0 && strcmp(argv[1], "crc64") != 0)) {
    fprintf(stderr, "usage: %s sha1|crc64 FILE...\n", argv[0]);
    return 2;
  }
  const int kind = strcmp(argv[1], "sha1") == 0 ? FILECODE_SHA1 : FILECODE_CRC64;
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    char code[FILECODE_CODE_SIZE];
    const int error = filecode_file_code(kind, argv[i], code);
    if (error != FILECODE_OK) {
      fprintf(stderr, "%s: %s\n", argv[i], filecode_strerror(error));
      status = 1;
      continue;
    }
    printf("%s  %s\n", code, argv[i]);
  }
  return status;
}
