/* Whether the batch calls keep their promises against single calls on the
 * same page-cached files: one large file through filecode_file_codes (and the
 * streamed batch) against filecode_file_code; one large file among many
 * small ones in one batch against the large file alone plus the small ones in
 * a batch of their own. The ways take turns, round after round, and each
 * one's best round counts, so that a busy moment hurts every way alike.
 *
 * Usage: batch_promises DIR [ROUNDS] [THREADS]
 *   Writes the files into DIR (which must exist): 64 MiB and 1,000 x 4 KiB.
 *   THREADS as the batch calls take it (default 0: one per CPU). */
#define _POSIX_C_SOURCE 200809L
#include <filecode/filecode.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { small_count = 1000, small_size = 4096 };
static const size_t large_size = (size_t)64 << 20;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void write_file(const char* path, size_t size, unsigned seed) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) {
    perror(path);
    exit(1);
  }
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    fputc((int)(x >> 24), f);
  }
  fclose(f);
}

struct list {
  const char* const* paths;
  size_t count;
  size_t next;
  size_t failed;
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
  list->failed += result->error != FILECODE_OK;
  return 0;
}

static char (*codes)[FILECODE_CODE_SIZE];
static int* errors;
static unsigned threads;

static void batch(const char* const* paths, size_t count) {
  filecode_file_codes(FILECODE_SHA1, count, paths, codes, errors, threads);
  for (size_t i = 0; i < count; ++i) {
    if (errors[i] != FILECODE_OK) {
      fprintf(stderr, "%s: %s\n", paths[i], filecode_strerror(errors[i]));
      exit(1);
    }
  }
}

static void stream(const char* const* paths, size_t count) {
  struct list list = {paths, count, 0, 0};
  if (filecode_file_codes_stream(FILECODE_SHA1, next_path, take_result, &list, threads) !=
          FILECODE_OK ||
      list.failed != 0) {
    fputs("the streamed batch failed\n", stderr);
    exit(1);
  }
}

static const char* const* all;  /* the large file, then the small ones */

static void single_large(void) {
  char code[FILECODE_CODE_SIZE];
  if (filecode_file_code(FILECODE_SHA1, all[0], code) != FILECODE_OK) {
    exit(1);
  }
}
static void batch_large(void) { batch(all, 1); }
static void stream_large(void) { stream(all, 1); }
static void batch_mixed(void) { batch(all, 1 + small_count); }
static void stream_mixed(void) { stream(all, 1 + small_count); }
static void apart_mixed(void) {
  single_large();
  batch(all + 1, small_count);
}

struct way {
  const char* name;
  void (*run)(void);
  double best;
};

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s DIR [ROUNDS] [THREADS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? atoi(argv[2]) : 15;
  threads = argc > 3 ? (unsigned)strtoul(argv[3], NULL, 10) : 0;
  const size_t count = 1 + small_count;
  char** paths = malloc(count * sizeof *paths);
  codes = malloc(count * sizeof *codes);
  errors = malloc(count * sizeof *errors);
  for (size_t i = 0; i < count; ++i) {
    paths[i] = malloc(strlen(argv[1]) + 32);
    sprintf(paths[i], "%s/%s%05zu", argv[1], i == 0 ? "large" : "small", i);
    write_file(paths[i], i == 0 ? large_size : small_size, (unsigned)i);
  }
  all = (const char* const*)paths;

  struct way ways[] = {
      {"filecode_file_code, 1 x 64 MiB", single_large, 1e9},
      {"filecode_file_codes, 1 x 64 MiB", batch_large, 1e9},
      {"filecode_file_codes_stream, 1 x 64 MiB", stream_large, 1e9},
      {"64 MiB alone + 1,000 x 4 KiB in a batch", apart_mixed, 1e9},
      {"filecode_file_codes, 64 MiB + 1,000 x 4 KiB", batch_mixed, 1e9},
      {"filecode_file_codes_stream, 64 MiB + 1,000 x 4 KiB", stream_mixed, 1e9},
  };
  const size_t way_count = sizeof ways / sizeof ways[0];
  for (size_t w = 0; w < way_count; ++w) {
    ways[w].run(); /* warm the page cache and the choice of variants */
  }
  for (int round = 0; round < rounds; ++round) {
    for (size_t w = 0; w < way_count; ++w) {
      const double start = now();
      ways[w].run();
      const double took = now() - start;
      ways[w].best = took < ways[w].best ? took : ways[w].best;
    }
  }
  printf("threads %u, best of %d rounds, SHA-1 variant %s\n", threads, rounds,
         filecode_variant(FILECODE_SHA1));
  for (size_t w = 0; w < way_count; ++w) {
    printf("  %-52s %8.2f ms\n", ways[w].name, ways[w].best * 1e3);
  }
  printf("  one large file, batch / single:  %.3f\n", ways[1].best / ways[0].best);
  printf("  one large file, stream / single: %.3f\n", ways[2].best / ways[0].best);
  printf("  mixed, batch / apart:            %.3f\n", ways[4].best / ways[3].best);
  printf("  mixed, stream / apart:           %.3f\n", ways[5].best / ways[3].best);
  return 0;
}
