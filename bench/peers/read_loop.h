/* The read loop every peer shares: the whole file through one 32 KiB buffer,
 * the same size filecode reads with, handing each piece to `consume`. */
#ifndef FILECODE_PEER_READ_LOOP_H
#define FILECODE_PEER_READ_LOOP_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#define PEER_BUFFER_SIZE 32768

/* Returns 0 after the whole file went through, 1 on any failure. */
static int read_whole_file(const char* path,
                           void (*consume)(void* context, const unsigned char* data, size_t size),
                           void* context) {
  static _Alignas(64) unsigned char buffer[PEER_BUFFER_SIZE];
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      consume(context, buffer, (size_t)got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      perror(path);
      close(fd);
      return 1;
    }
  }
  close(fd);
  return 0;
}

static const char* only_argument(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s file\n", argv[0]);
    exit(2);
  }
  return argv[1];
}

#endif
