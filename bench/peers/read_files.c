/* The limit for many files: each file read once through a 32 KiB buffer, as
 * filecode reads, on THREADS threads that take whole files from one shared
 * index, as filecode_file_codes does; nothing is hashed.
 * Usage: read_files THREADS FILE... (THREADS 0: one per CPU) */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#define PIECE 32768

static char** paths;
static size_t count;
static atomic_size_t next_file;
static atomic_int failures;

static void* reader(void* unused) {
  (void)unused;
  unsigned char* buffer = aligned_alloc(64, PIECE);
  if (buffer == NULL) {
    atomic_fetch_add(&failures, 1);
    return NULL;
  }
  for (size_t i = atomic_fetch_add(&next_file, 1); i < count; i = atomic_fetch_add(&next_file, 1)) {
    const int fd = open(paths[i], O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      atomic_fetch_add(&failures, 1);
      continue;
    }
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
      const ssize_t got = read(fd, buffer, PIECE);
      if (got == 0) {
        break;
      }
      if (got < 0 && errno != EINTR) {
        atomic_fetch_add(&failures, 1);
        break;
      }
    }
    close(fd);
  }
  free(buffer);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s THREADS FILE...\n", argv[0]);
    return 2;
  }
  long threads = strtol(argv[1], NULL, 10);
  if (threads <= 0) {
    cpu_set_t set;
    threads = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }
  paths = argv + 2;
  count = (size_t)(argc - 2);
  pthread_t helpers[256];
  long started = 0;
  while (started < threads - 1 && started < 256 &&
         pthread_create(&helpers[started], NULL, reader, NULL) == 0) {
    ++started;
  }
  reader(NULL);
  for (long t = 0; t < started; ++t) {
    pthread_join(helpers[t], NULL);
  }
  return atomic_load(&failures) == 0 ? 0 : 1;
}
