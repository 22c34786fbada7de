/* <filecode/cache.h> as a C99 program includes it, every warning an error:
 * the store it hands out fits the batch's options as they are declared. */
#include <filecode/cache.h>

int cache_header_is_c99(void);

int cache_header_is_c99(void) {
  filecode_stream_options options = {0};
  filecode_code_store (*make)(filecode_cache*, unsigned) = filecode_cache_store;
  int (*open)(const char*, filecode_cache**, char*, size_t) = filecode_cache_open;
  options.size = sizeof options;
  options.store = NULL;
  return make != NULL && open != NULL && options.size == sizeof options &&
         FILECODE_CACHE_REFRESH == 1u && FILECODE_CACHE_E_OTHER == -9;
}
