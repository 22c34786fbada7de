/* The SHA-1 and CRC-64 codes of the files named on the command line, one
 * line each, as the filecode tool would print them. */
#include <errno.h>
#include <filecode/filecode.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; i++) {
    char sha1[FILECODE_CODE_SIZE];
    char crc64[FILECODE_CODE_SIZE];
    int error = filecode_file_code(FILECODE_SHA1, argv[i], sha1);
    if (error == FILECODE_OK) {
      error = filecode_file_code(FILECODE_CRC64, argv[i], crc64);
    }
    if (error != FILECODE_OK) {
      /* errno holds the system's cause of a failed open or read. */
      fprintf(stderr, "%s: %s (%s)\n", argv[i], filecode_strerror(error), strerror(errno));
      status = 1;
      continue;
    }
    printf("%s %s  %s\n", sha1, crc64, argv[i]);
  }
  return status;
}
