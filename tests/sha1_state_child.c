/* Finishes a SHA-1 computation that another process began: reads the
 * filecode_sha1_state saved in the file named by the first argument, feeds it
 * the bytes of the second argument and prints the digest's code. */
#include <filecode/filecode.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  filecode_sha1_state state;
  unsigned char digest[FILECODE_SHA1_SIZE];
  char code[FILECODE_CODE_SIZE];
  FILE* saved;
  size_t got;

  if (argc != 3) {
    fprintf(stderr, "usage: sha1_state_child STATE-FILE REST\n");
    return 2;
  }
  saved = fopen(argv[1], "rb");
  if (saved == NULL) {
    perror(argv[1]);
    return 1;
  }
  got = fread(&state, 1, sizeof state, saved);
  fclose(saved);
  if (got != sizeof state) {
    fprintf(stderr, "%s: short state\n", argv[1]);
    return 1;
  }
  filecode_sha1_update(&state, argv[2], strlen(argv[2]));
  filecode_sha1_final(&state, digest);
  filecode_sha1_code(digest, code);
  fputs(code, stdout); /* no line end, which Windows would write as CR LF */
  return 0;
}
