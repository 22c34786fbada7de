/* The codes of the files in a NUL-separated list file through one
 * filecode_file_codes_stream call, each printed as it ends ("code  path"),
 * with no order kept: the bare streamed batch, which filecodes adds its
 * window, its records and its list reading to.
 * Usage: library_stream_list sha1|crc64 THREADS LIST (THREADS 0: one per CPU) */
#include <filecode/filecode.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct list {
  char* text;
  size_t size;
  size_t at;
  int failed;
};

static int next(void* context, const char** path) {
  struct list* list = context;
  if (list->at >= list->size) {
    return 0;
  }
  *path = list->text + list->at;
  list->at += strlen(*path) + 1;
  return 1;
}

static int take(void* context, const filecode_result* result) {
  struct list* list = context;
  if (result == NULL) {
    return 0; /* no file ended for a while */
  }
  if (result->error != FILECODE_OK) {
    list->failed = 1;
    return 0;
  }
  printf("%s  %s\n", result->code, result->path);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[1], "sha1") != 0 && strcmp(argv[1], "crc64") != 0)) {
    fprintf(stderr, "usage: %s sha1|crc64 THREADS LIST\n", argv[0]);
    return 2;
  }
  FILE* file = fopen(argv[3], "rb");
  if (file == NULL) {
    perror(argv[3]);
    return 2;
  }
  struct list list = {NULL, 0, 0, 0};
  size_t room = 0;
  for (;;) {
    if (list.size == room) {
      room = room ? room * 2 : 1 << 20;
      list.text = realloc(list.text, room + 1);
      if (list.text == NULL) {
        fputs("out of memory\n", stderr);
        return 2;
      }
    }
    const size_t got = fread(list.text + list.size, 1, room - list.size, file);
    if (got == 0) {
      break;
    }
    list.size += got;
  }
  fclose(file);
  list.text[list.size] = '\0';
  const int kind = strcmp(argv[1], "sha1") == 0 ? FILECODE_SHA1 : FILECODE_CRC64;
  filecode_file_codes_stream(kind, next, take, &list, (unsigned)strtoul(argv[2], NULL, 10));
  free(list.text);
  return list.failed;
}
