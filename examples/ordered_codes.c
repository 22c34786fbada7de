/* The SHA-1 codes of the files listed on standard input, one path a line,
 * printed as sha1sum prints them and in the order of the list, while the
 * files are hashed on every CPU. The list is read as the batch runs, so it
 * may come from a pipe (find . -type f | ordered_codes), and what is held
 * stays bounded whatever its length: the library asks for path n only once
 * path n - WINDOW has been taken, so path n lives in place n % WINDOW of a
 * ring until its result comes back. */
#include <filecode/filecode.h>
#include <stdio.h>
#include <string.h>

#define WINDOW 64
#define LONGEST 4096

struct list {
  FILE* input;
  char paths[WINDOW][LONGEST];
  size_t given;
  int status;
};

static int next(void* context, const char** path) {
  struct list* list = context;
  char* line = list->paths[list->given % WINDOW];
  if (fgets(line, LONGEST, list->input) == NULL) {
    return 0;
  }
  line[strcspn(line, "\r\n")] = '\0';
  *path = line;
  list->given++;
  return 1;
}

static int take(void* context, const filecode_result* result) {
  struct list* list = context;
  if (result == NULL) {
    return 0; /* no file ended for a while: a chance to stop, not taken */
  }
  if (result->error != FILECODE_OK) {
    fprintf(stderr, "%s: %s\n", result->path, filecode_strerror(result->error));
    list->status = 1;
  } else {
    printf("%s  %s\n", result->code, result->path);
  }
  return 0;
}

static struct list list; /* a quarter of a megabyte: not on the stack */

int main(void) {
  filecode_stream_options options = {.size = sizeof options};
  options.flags = FILECODE_IN_ORDER;
  options.window = WINDOW;
  list.input = stdin;
  const int returned = filecode_file_codes_stream_opts(FILECODE_SHA1, next, take, &list, &options);
  if (returned != FILECODE_OK) {
    fprintf(stderr, "ordered_codes: %s\n", filecode_strerror(returned));
    return 1;
  }
  return list.status;
}
