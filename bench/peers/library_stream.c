/* The codes of many files from one filecode_file_codes_stream call, one line
 * each as sha1sum prints them, in the order the files end.
 * Usage: library_stream sha1|crc64 THREADS FILE... (THREADS 0: one per CPU) */
#include <filecode/filecode.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct list {
  char** paths;
  size_t count;
  size_t next;
  int status;
};

static int next_path(void* context, const char** path) {
  struct list* list = context;
  if (list->next == list->count) {
    return 0;
  }
  *path = list->paths[list->next++];
  return 1;
}

static int take_result(void* context, const filecode_result* result) {
  struct list* list = context;
  if (result == NULL) {
    return 0; /* no file ended for a while */
  }
  if (result->error != FILECODE_OK) {
    fprintf(stderr, "%s: %s\n", result->path, filecode_strerror(result->error));
    list->status = 1;
  } else {
    printf("%s  %s\n", result->code, result->path);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3 || (strcmp(argv[1], "sha1") != 0 && strcmp(argv[1], "crc64") != 0)) {
    fprintf(stderr, "usage: %s sha1|crc64 THREADS FILE...\n", argv[0]);
    return 2;
  }
  const int kind = strcmp(argv[1], "sha1") == 0 ? FILECODE_SHA1 : FILECODE_CRC64;
  const unsigned threads = (unsigned)strtoul(argv[2], NULL, 10);
  struct list list = {argv + 3, (size_t)(argc - 3), 0, 0};
  filecode_file_codes_stream(kind, next_path, take_result, &list, threads);
  return list.status;
}
