/* The batch of filecode._filecode, which file_codes (batch.c) and the stream
 * (stream.c) share: the ring of paths, and the thread that runs the
 * library's streamed batch over it. */
#ifndef FILECODE_PY_BATCH_H
#define FILECODE_PY_BATCH_H

#include <stddef.h>
#include <stdint.h>

#include "_filecode.h"

#if defined(_WIN32)
#include <windows.h>
typedef SRWLOCK fc_mutex;
typedef CONDITION_VARIABLE fc_cond;
typedef HANDLE fc_thread;
#else
#include <pthread.h>
typedef pthread_mutex_t fc_mutex;
typedef pthread_cond_t fc_cond;
typedef pthread_t fc_thread;
#endif

void mutex_init(fc_mutex* m);
void mutex_destroy(fc_mutex* m);
void mutex_lock(fc_mutex* m);
void mutex_unlock(fc_mutex* m);
void cond_broadcast(fc_cond* c);

/* A batch's use of a cache of codes (cache.c): the filecode.Cache it holds
 * while it runs, and the store the library is given, whose hooks count
 * what they do into the Cache and hand on to the cache's own. */
typedef struct {
  PyObject* cache;           /* the filecode.Cache; NULL: no cache asked for */
  int own;                   /* opened from a path for this batch alone */
  int active;                /* the cache is open: the library gets the store */
  filecode_code_store hooks; /* the cache's */
  filecode_code_store store; /* the batch's, over hooks */
} cache_use;

/* Takes the cache argument of a batch: None (no cache), a filecode.Cache,
 * or a path (str, bytes, os.PathLike) to open one at for this batch alone.
 * Relative paths of the batch are taken against the working directory now.
 * -1 with the exception set: TypeError for anything else, ValueError for
 * a closed Cache, or a CacheWarning turned into an error. A cache that
 * cannot be opened is warned about and the batch runs without it. */
int cache_use_begin(cache_use* use, PyObject* module, PyObject* cache, int stacklevel);

/* Once the batch's thread has ended: the Cache is let go (closed, if it was
 * opened for the batch or closed meanwhile), and what it met is warned
 * about. -1 if a warning was turned into an error and no other exception
 * was set already; an exception already set is kept. */
int cache_use_end(cache_use* use, int stacklevel);

/* From take, on the batch's threads: a code came from the cache, or was read
 * from its file. */
void cache_use_code(cache_use* use, int from_cache);

/* One streamed batch of the library, on a thread of its own. Paths live in a
 * ring of `window` slots, slot i % window for the path numbered i, until
 * their outcome has been handed back to Python; the calling thread fills
 * slots and publishes them by raising `pushed`, the library's next hands
 * them out in that order, its take fills in the outcome and queues the
 * index. The library keeps the order when asked, so the queue is the
 * paths' order then, and the order the files ended otherwise. Paths further
 * ahead than `window` of the oldest one not yet handed back are not taken
 * from the caller's iterable, which bounds the memory of a stream whatever
 * its length. A whole list (file_codes) is one window, read by index. */

typedef struct {
  PyObject* original; /* the path as the caller gave it; NULL once handed back */
  os_path os;
  int error;
  int cause;
  uint64_t size;
  char code[FILECODE_CODE_SIZE];
} slot;

typedef struct {
  int kind;
  unsigned threads;
  int ordered;       /* results in the paths' order, which the library keeps */
  int check_changes; /* a file that changes while it is read fails */
  Py_ssize_t io;     /* files read ahead: 0 none, -1 the library's default */
  cache_use cache;
  fc_mutex mutex;
  fc_cond caller_wakes; /* the calling thread waits on it */
  fc_cond batch_wakes;  /* next waits on it */
  slot* slots;
  size_t window;
  /* Under the mutex. */
  size_t pushed;    /* slots published, paths 0 .. pushed - 1 */
  size_t given;     /* handed to the library by next */
  size_t taken;     /* outcomes take has stored */
  uint64_t bytes;   /* bytes read by the files taken */
  int no_more;      /* the caller has published its last path */
  int stop;         /* the caller wants the batch to end */
  int wants_paths;  /* next is waiting for the caller */
  int caller_waits; /* the caller is waiting for an outcome */
  int streaming;    /* take wakes the caller (a stream hands results back as they come) */
  int finished;     /* the library returned */
  int status;       /* what it returned */
  size_t* ended;    /* the indices taken, in the order take got them */
  size_t ended_head, ended_count;
  /* The calling thread's alone. */
  size_t low; /* every path below it has been handed back */
  int running;
  fc_thread thread;
} batch;

int batch_init(batch* b, int kind, unsigned threads, int ordered, size_t window);
slot* slot_of(batch* b, size_t index);
void slot_clear(slot* s);
int batch_start(batch* b);
void batch_join(batch* b);
void batch_free(batch* b);
int batch_check_status(batch* b);
PyObject* slot_outcome(PyObject* module, const slot* s);

/* Whether the calling thread has something to do; under the mutex. */
typedef int (*batch_predicate)(const batch* b);

int wait_slice(batch* b, batch_predicate due);

/* A ValueError for a count of files read ahead below -1 (the default). */
int check_io(Py_ssize_t io);

/* A thread count as the library takes it: 0 for one per CPU. */
int threads_from(PyObject* object, unsigned* threads);

#endif
