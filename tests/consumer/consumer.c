/* Checks an installed libfilecode from C: the header's version is the
 * library's, the digests give the published values, and the file named by
 * the first argument, which holds the nine digits 1 to 9, has its codes.
 * Prints one line per failure and exits with 1 if there was any. */
#include <filecode/filecode.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

static void expect(int ok, const char* what) {
  if (!ok) {
    printf("FAILED: %s\n", what);
    failures++;
  }
}

int main(int argc, char** argv) {
  const unsigned version =
      FILECODE_VERSION_MAJOR * 10000U + FILECODE_VERSION_MINOR * 100U + FILECODE_VERSION_PATCH;
  static const unsigned char abc_sha1[20] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81,
                                             0x6A, 0xBA, 0x3E, 0x25, 0x71, 0x78, 0x50,
                                             0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
  unsigned char digest[20];
  filecode_sha1_state state;
  char code[FILECODE_CODE_SIZE];

  if (argc != 2) {
    printf("usage: consumer FILE-WITH-123456789\n");
    return 2;
  }
  expect(filecode_version() == version, "the library's version is the header's");

  filecode_sha1_init(&state);
  filecode_sha1_update(&state, "a", 1);
  filecode_sha1_update(&state, "bc", 2);
  filecode_sha1_final(&state, digest);
  expect(memcmp(digest, abc_sha1, 20) == 0, "SHA-1 of abc in two pieces");
  expect(filecode_crc64(filecode_crc64(0, "1234", 4), "56789", 5) == 0x995DC9BBDF1939FAULL,
         "CRC-64 of 123456789 in two pieces");

  expect(filecode_file_code(FILECODE_SHA1, argv[1], code) == FILECODE_OK &&
             strcmp(code, "F7C3BC1D808E04732ADF679965CCC34CA7AE3441") == 0,
         "the SHA-1 code of the file");
  expect(filecode_file_code(FILECODE_CRC64, argv[1], code) == FILECODE_OK &&
             strcmp(code, "11051210869376104954") == 0,
         "the CRC-64 code of the file");
  expect(filecode_file_code(0, argv[1], code) == FILECODE_E_KIND && code[0] == '\0',
         "an unknown kind");

  printf("%s with %s and %s\n", failures == 0 ? "ok" : "FAILED", filecode_variant(FILECODE_SHA1),
         filecode_variant(FILECODE_CRC64));
  return failures == 0 ? 0 : 1;
}
