/* The SHA-1 codes of the files named after the cache file, printed as
 * sha1sum prints them, in the order given, through the streamed batch with a
 * cache of codes: run it twice on the same files (a few seconds after they
 * were last written) and the second run reads none of them. The cache is a
 * help, never a need: if it cannot be opened, or a write to it fails, the
 * codes are the same and the user is told why once.
 *   cached_codes codes.db FILE... */
#include <filecode/cache.h>
#include <filecode/filecode.h>
#include <stdio.h>

struct list {
  char** paths;
  size_t count;
  size_t given;
  size_t from_cache;
  int status;
};

static int next(void* context, const char** path) {
  struct list* list = context;
  if (list->given == list->count) {
    return 0;
  }
  *path = list->paths[list->given++];
  return 1;
}

static int take(void* context, const filecode_result* result) {
  struct list* list = context;
  const filecode_outcome* outcome = (const filecode_outcome*)result;
  if (result == NULL) {
    return 0;
  }
  if (result->error != FILECODE_OK) {
    fprintf(stderr, "%s: %s\n", result->path, filecode_strerror(result->error));
    list->status = 1;
  } else {
    printf("%s  %s\n", result->code, result->path);
    list->from_cache += outcome->from_store;
  }
  return 0;
}

int main(int argc, char** argv) {
  struct list list = {0};
  filecode_cache* cache = NULL;
  filecode_code_store store;
  filecode_stream_options options = {.size = sizeof options};
  char why[512];
  int returned;
  if (argc < 3) {
    fprintf(stderr, "usage: cached_codes CACHE FILE...\n");
    return 2;
  }
  if (filecode_cache_open(argv[1], &cache, why, sizeof why) != FILECODE_CACHE_OK) {
    fprintf(stderr, "cached_codes: no cache: %s\n", why);
  }
  store = filecode_cache_store(cache, 0); /* with no cache, a store that reads every file */
  options.flags = FILECODE_IN_ORDER | FILECODE_CHECK_CHANGES | FILECODE_OUTCOMES;
  options.store = &store;
  list.paths = argv + 2;
  list.count = (size_t)(argc - 2);
  returned = filecode_file_codes_stream_opts(FILECODE_SHA1, next, take, &list, &options);
  if (filecode_cache_close(cache, why, sizeof why) != FILECODE_CACHE_OK) {
    fprintf(stderr, "cached_codes: the cache kept fewer codes: %s\n", why);
  }
  if (returned != FILECODE_OK) {
    fprintf(stderr, "cached_codes: %s\n", filecode_strerror(returned));
    return 1;
  }
  fprintf(stderr, "cached_codes: %zu of %zu from the cache\n", list.from_cache, list.count);
  return list.status;
}
