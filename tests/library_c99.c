/* The public header as a C99 program sees it, under -pedantic-errors: it
 * compiles, its types have the promised layout, and a call links. */
#include <filecode/filecode.h>

/* C99 has no static assertion; an array of negative size stops the build. */
typedef char state_is_128_bytes[sizeof(filecode_sha1_state) == 128 ? 1 : -1];
typedef char code_fits_40_digits[FILECODE_CODE_SIZE == 41 ? 1 : -1];

int filecode_header_compiles_as_c99(void);

int filecode_header_compiles_as_c99(void) {
  unsigned char digest[20];
  filecode_sha1("abc", 3, digest);
  return digest[0] == 0xA9 && digest[19] == 0x9D && filecode_crc64(0, "123456789", 9) != 0;
}
