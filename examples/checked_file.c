/* The SHA-1 code of a file that must be a regular file: opened without
 * blocking and without following a final symbolic link, checked with fstat,
 * and only then read, so that a FIFO, a device or /proc/kmsg is refused
 * instead of hanging the program. POSIX only. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <filecode/filecode.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  struct stat info;
  char code[FILECODE_CODE_SIZE];
  int fd;
  int error;

  if (argc != 2) {
    fprintf(stderr, "usage: checked_file FILE\n");
    return 2;
  }
  fd = open(argv[1], O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "%s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    fprintf(stderr, "%s: not a regular file\n", argv[1]);
    close(fd);
    return 1;
  }
  error = filecode_fd_code(FILECODE_SHA1, fd, code);
  if (error != FILECODE_OK) {
    fprintf(stderr, "%s: %s (%s)\n", argv[1], filecode_strerror(error), strerror(errno));
  } else {
    printf("%s  %s\n", code, argv[1]);
  }
  close(fd); /* the library never closes what the caller opened */
  return error == FILECODE_OK ? 0 : 1;
}
