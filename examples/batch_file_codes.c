/* The SHA-1 codes of the files named on the command line, all in one call
 * that spreads them over every CPU the process may run on. Each file's code
 * and error come back in its own slot, so the lines keep the command line's
 * order and a file that fails costs only its own line. */
#include <filecode/filecode.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  size_t count = (size_t)argc - 1;
  /* One slot more than there are files: malloc(0) may give NULL. */
  char(*codes)[FILECODE_CODE_SIZE] = malloc((count + 1) * sizeof *codes);
  int* errors = malloc((count + 1) * sizeof *errors);
  int status = 0;
  if (codes == NULL || errors == NULL) {
    fprintf(stderr, "out of memory\n");
    free(codes);
    free(errors);
    return 1;
  }
  /* Always FILECODE_OK for a known kind: how each file went is in errors[].
   * The batch leaves errno alone, so only the library's own text is told. */
  filecode_file_codes(FILECODE_SHA1, count, (const char* const*)(argv + 1), codes, errors, 0);
  for (size_t i = 0; i < count; i++) {
    if (errors[i] != FILECODE_OK) {
      fprintf(stderr, "%s: %s\n", argv[i + 1], filecode_strerror(errors[i]));
      status = 1;
    } else {
      printf("%s  %s\n", codes[i], argv[i + 1]);
    }
  }
  free(codes);
  free(errors);
  return status;
}
