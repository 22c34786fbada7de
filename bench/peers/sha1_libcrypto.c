/* SHA-1 of a file by libcrypto's low-level calls, printed as upper-case hex. */
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "read_loop.h"

static void update(void* context, const unsigned char* data, size_t size) {
  SHA1_Update(context, data, size);
}

int main(int argc, char** argv) {
  SHA_CTX context;
  unsigned char sum[SHA_DIGEST_LENGTH];
  SHA1_Init(&context);
  if (read_whole_file(only_argument(argc, argv), update, &context) != 0) {
    return 1;
  }
  SHA1_Final(sum, &context);
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
    printf("%02X", sum[i]);
  }
  printf("\n");
  return 0;
}
