/* What io_uring could give the many-small-files case: each file opened,
 * read once (up to 32 KiB) and closed by one chain of requests, with up to
 * SLOTS files in flight on one thread, through registered file slots so
 * that no descriptor is ever made. Nothing is hashed. Files over 32 KiB are
 * not read to the end: this measures small files only, as the upper bound of
 * what overlapped opens and reads save over read_files.
 * Usage: read_files_uring FILE... */
#define _GNU_SOURCE
#include <fcntl.h>
#include <liburing.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PIECE 32768
#define SLOTS 64

int main(int argc, char** argv) {
  struct io_uring ring;
  if (io_uring_queue_init(4 * SLOTS, &ring, 0) != 0 ||
      io_uring_register_files_sparse(&ring, SLOTS) != 0) {
    fputs("io_uring is not available\n", stderr);
    return 2;
  }
  unsigned char* buffers = aligned_alloc(64, (size_t)SLOTS * PIECE);
  int pending[SLOTS] = {0}; /* completions still due per slot */
  int free_slots[SLOTS];
  int free_count = SLOTS;
  for (int s = 0; s < SLOTS; ++s) {
    free_slots[s] = s;
  }
  int next = 1;
  int failures = 0;
  while (next < argc || free_count < SLOTS) {
    while (next < argc && free_count > 0) {
      const int s = free_slots[--free_count];
      struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      io_uring_prep_openat_direct(sqe, AT_FDCWD, argv[next], O_RDONLY | O_NOCTTY, 0, (unsigned)s);
      sqe->flags |= IOSQE_IO_HARDLINK;
      io_uring_sqe_set_data64(sqe, (unsigned)s);
      sqe = io_uring_get_sqe(&ring);
      io_uring_prep_read(sqe, s, buffers + (size_t)s * PIECE, PIECE, 0);
      sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
      io_uring_sqe_set_data64(sqe, (unsigned)s);
      sqe = io_uring_get_sqe(&ring);
      io_uring_prep_close_direct(sqe, (unsigned)s);
      io_uring_sqe_set_data64(sqe, (unsigned)s);
      pending[s] = 3;
      ++next;
    }
    io_uring_submit_and_wait(&ring, 1);
    struct io_uring_cqe* cqe;
    unsigned head;
    unsigned seen = 0;
    io_uring_for_each_cqe(&ring, head, cqe) {
      const int s = (int)io_uring_cqe_get_data64(cqe);
      if (cqe->res < 0) {
        ++failures;
      }
      if (--pending[s] == 0) {
        free_slots[free_count++] = s;
      }
      ++seen;
    }
    io_uring_cq_advance(&ring, seen);
  }
  free(buffers);
  io_uring_queue_exit(&ring);
  return failures == 0 ? 0 : 1;
}
