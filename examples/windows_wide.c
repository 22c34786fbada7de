/* Windows: the SHA-1 codes of the files named on the command line, whatever
 * characters their names hold. main's argv arrives in the ANSI code page,
 * which cannot spell most names; wmain's arrives in UTF-16, which
 * filecode_file_code_w takes as it is. Build with -municode (mingw-w64). */
#include <filecode/filecode.h>
#include <stdio.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  int status = 0;
  for (int i = 1; i < argc; i++) {
    char code[FILECODE_CODE_SIZE];
    int error = filecode_file_code_w(FILECODE_SHA1, argv[i], code);
    if (error != FILECODE_OK) {
      /* GetLastError() holds the system's cause of a failed open or read. */
      fprintf(stderr, "argument %d: %s (error %lu)\n", i, filecode_strerror(error),
              (unsigned long)GetLastError());
      status = 1;
    } else {
      printf("%s\n", code);
    }
  }
  return status;
}
