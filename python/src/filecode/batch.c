/* filecode._filecode: the batch (batch.h) on a thread of its own, and
 * file_codes, one batch of a whole list. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "batch.h"

#if !defined(_WIN32)
#include <signal.h>
#include <time.h>
#endif

/* --- Threads, locks and a clock ------------------------------------------------ */
#if defined(_WIN32)
void mutex_init(fc_mutex* m) { InitializeSRWLock(m); }
void mutex_destroy(fc_mutex* m) { (void)m; }
void mutex_lock(fc_mutex* m) { AcquireSRWLockExclusive(m); }
void mutex_unlock(fc_mutex* m) { ReleaseSRWLockExclusive(m); }
static void cond_init(fc_cond* c) { InitializeConditionVariable(c); }
static void cond_destroy(fc_cond* c) { (void)c; }
static void cond_signal(fc_cond* c) { WakeConditionVariable(c); }
void cond_broadcast(fc_cond* c) { WakeAllConditionVariable(c); }
static void cond_wait(fc_cond* c, fc_mutex* m) { SleepConditionVariableSRW(c, m, INFINITE, 0); }
static void cond_wait_ms(fc_cond* c, fc_mutex* m, unsigned ms) {
  SleepConditionVariableSRW(c, m, ms, 0);
}
static double now_seconds(void) { return (double)GetTickCount64() / 1000.0; }
typedef struct {
  void (*run)(void*);
  void* argument;
} thread_start;
static DWORD WINAPI thread_trampoline(void* p) {
  thread_start start = *(thread_start*)p;
  free(p);
  start.run(start.argument);
  return 0;
}
static int thread_create(fc_thread* thread, void (*run)(void*), void* argument) {
  thread_start* start = malloc(sizeof *start);
  if (start == NULL) {
    return -1;
  }
  start->run = run;
  start->argument = argument;
  /* CreateThread, as the library's own threads; the C runtime needs no
   * per-thread set-up for what the batch thread does. */
  *thread = CreateThread(NULL, 0, thread_trampoline, start, 0, NULL);
  if (*thread == NULL) {
    free(start);
    return -1;
  }
  return 0;
}
static void thread_join(fc_thread thread) {
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}
#else
void mutex_init(fc_mutex* m) { pthread_mutex_init(m, NULL); }
void mutex_destroy(fc_mutex* m) { pthread_mutex_destroy(m); }
void mutex_lock(fc_mutex* m) { pthread_mutex_lock(m); }
void mutex_unlock(fc_mutex* m) { pthread_mutex_unlock(m); }
static void cond_init(fc_cond* c) {
  /* The monotonic clock, so that a change of the wall clock neither stretches
   * nor skips a wait. */
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(c, &attributes);
  pthread_condattr_destroy(&attributes);
}
static void cond_destroy(fc_cond* c) { pthread_cond_destroy(c); }
static void cond_signal(fc_cond* c) { pthread_cond_signal(c); }
void cond_broadcast(fc_cond* c) { pthread_cond_broadcast(c); }
static void cond_wait(fc_cond* c, fc_mutex* m) { pthread_cond_wait(c, m); }
static void cond_wait_ms(fc_cond* c, fc_mutex* m, unsigned ms) {
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += (time_t)(ms / 1000);
  until.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_cond_timedwait(c, m, &until);
}
static double now_seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}
typedef struct {
  void (*run)(void*);
  void* argument;
} thread_start;
static void* thread_trampoline(void* p) {
  thread_start start = *(thread_start*)p;
  free(p);
  start.run(start.argument);
  return NULL;
}
static int thread_create(fc_thread* thread, void (*run)(void*), void* argument) {
  thread_start* start = malloc(sizeof *start);
  if (start == NULL) {
    return -1;
  }
  start->run = run;
  start->argument = argument;
  /* The batch thread starts with every signal blocked, as the library's own
   * threads run: a signal is for the caller's thread, whose Python handler
   * must see it, and a read of the batch must never be cut short by one. */
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const int error = pthread_create(thread, NULL, thread_trampoline, start);
  pthread_sigmask(SIG_SETMASK, &before, NULL);
  if (error != 0) {
    free(start);
    errno = error;
    return -1;
  }
  return 0;
}
static void thread_join(fc_thread thread) { pthread_join(thread, NULL); }
#endif

/* --- The batch ---------------------------------------------------------------- */

int check_io(Py_ssize_t io) {
  if (io < -1) {
    PyErr_SetString(PyExc_ValueError, "io must be 0 (no reads ahead) or a positive count");
    return -1;
  }
  return 0;
}

int threads_from(PyObject* object, unsigned* threads) {
  const unsigned long value = PyLong_AsUnsignedLong(object);
  if (value == (unsigned long)-1 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_ValueError, "threads must be 0 (one per CPU) or a positive count");
    }
    return -1;
  }
  *threads = value > 0xFFFFFFFFUL ? 0xFFFFFFFFU : (unsigned)value;
  return 0;
}

int batch_init(batch* b, int kind, unsigned threads, int ordered, size_t window) {
  memset(b, 0, sizeof *b);
  b->kind = kind;
  b->threads = threads;
  b->ordered = ordered;
  b->window = window > 0 ? window : 1;
  b->slots = PyMem_Calloc(b->window, sizeof *b->slots);
  b->ended = PyMem_Calloc(b->window, sizeof *b->ended);
  if (b->slots == NULL || b->ended == NULL) {
    PyMem_Free(b->slots);
    PyMem_Free(b->ended);
    b->slots = NULL;
    b->ended = NULL;
    PyErr_NoMemory();
    return -1;
  }
  mutex_init(&b->mutex);
  cond_init(&b->caller_wakes);
  cond_init(&b->batch_wakes);
  return 0;
}

slot* slot_of(batch* b, size_t index) { return &b->slots[index % b->window]; }

void slot_clear(slot* s) {
  Py_CLEAR(s->original);
  os_path_clear(&s->os);
}

static int next_path(void* context, const fc_char** path) {
  batch* b = context;
  int answer;
  mutex_lock(&b->mutex);
  for (;;) {
    if (b->stop) {
      answer = 0;
      break;
    }
    if (b->given < b->pushed) {
      *path = slot_of(b, b->given)->os.path;
      b->given++;
      answer = 1;
      break;
    }
    if (b->no_more) {
      answer = 0;
      break;
    }
    b->wants_paths = 1;
    cond_signal(&b->caller_wakes);
    if (b->given > b->taken) {
      /* Files are in progress, and take must not wait behind this call: ask
       * again after the next one ends. */
      answer = FILECODE_NEXT_LATER;
      break;
    }
    /* Nothing in progress, so no take is held up: wait for the caller
     * rather than be asked again and again at once. */
    cond_wait(&b->batch_wakes, &b->mutex);
  }
  mutex_unlock(&b->mutex);
  return answer;
}

static int take_result(void* context, const fc_result* result) {
  batch* b = context;
  mutex_lock(&b->mutex);
  if (b->stop || result == NULL) {
    /* NULL: no file ended for a while; the answer is whether to stop. */
    const int stop = b->stop;
    mutex_unlock(&b->mutex);
    return stop;
  }
  slot* s = slot_of(b, result->index);
  s->error = result->error;
  s->cause = result->cause;
  s->size = result->size;
  memcpy(s->code, result->code, sizeof s->code);
  if (b->cache.active && result->error == FILECODE_OK) {
    const fc_outcome* outcome = (const fc_outcome*)result;
    cache_use_code(&b->cache,
                   outcome->size >= offsetof(fc_outcome, from_store) + sizeof outcome->from_store &&
                       outcome->from_store);
  }
  b->taken++;
  b->bytes += result->size;
  b->ended[(b->ended_head + b->ended_count) % b->window] = result->index;
  b->ended_count++;
  if (b->streaming && b->caller_waits) {
    cond_signal(&b->caller_wakes);
  }
  mutex_unlock(&b->mutex);
  return 0;
}

static void batch_run(void* context) {
  batch* b = context;
  filecode_stream_options options = {.size = sizeof options};
  options.threads = b->threads;
  options.flags =
      (b->ordered ? FILECODE_IN_ORDER : 0U) | (b->check_changes ? FILECODE_CHECK_CHANGES : 0U);
  options.window = b->window;
  if (b->io >= 0) {
    options.io = (size_t)b->io;
    options.flags |= b->io == 0 ? FILECODE_NO_READ_AHEAD : 0U;
  }
  if (b->cache.active) {
    /* The outcomes say which codes came from the cache, for its count. */
    options.flags |= FILECODE_OUTCOMES;
    options.store = &b->cache.store;
  }
  const int status = fc_stream(b->kind, next_path, take_result, b, &options);
  mutex_lock(&b->mutex);
  b->status = status;
  b->finished = 1;
  cond_broadcast(&b->caller_wakes);
  mutex_unlock(&b->mutex);
}

int batch_start(batch* b) {
  if (thread_create(&b->thread, batch_run, b) != 0) {
    PyErr_SetString(PyExc_RuntimeError, "cannot start the batch's thread");
    return -1;
  }
  b->running = 1;
  return 0;
}

/* Ends the batch (a stop through take, every file closed) and waits for its
 * thread; the GIL is released meanwhile. */
static void batch_stop(batch* b) {
  if (!b->running) {
    return;
  }
  Py_BEGIN_ALLOW_THREADS
  mutex_lock(&b->mutex);
  b->stop = 1;
  cond_broadcast(&b->batch_wakes);
  mutex_unlock(&b->mutex);
  thread_join(b->thread);
  Py_END_ALLOW_THREADS
  b->running = 0;
}

/* Waits for the thread of a batch that has finished. */
void batch_join(batch* b) {
  if (b->running) {
    Py_BEGIN_ALLOW_THREADS
    thread_join(b->thread);
    Py_END_ALLOW_THREADS
    b->running = 0;
  }
}

void batch_free(batch* b) {
  batch_stop(b);
  if (b->slots != NULL) {
    for (size_t i = 0; i < b->window; ++i) {
      slot_clear(&b->slots[i]);
    }
    PyMem_Free(b->slots);
    b->slots = NULL;
    PyMem_Free(b->ended);
    b->ended = NULL;
    mutex_destroy(&b->mutex);
    cond_destroy(&b->caller_wakes);
    cond_destroy(&b->batch_wakes);
  }
}

/* How long the calling thread waits at a time before it runs Python's signal
 * handlers: Ctrl-C is seen within this, plus the stop itself. */
#define WAIT_SLICE_MS 20

/* One slice of waiting, GIL released, unless or until `due` holds, then the
 * signal handlers: -1 with the exception (KeyboardInterrupt, say) set if one
 * raised. */
int wait_slice(batch* b, batch_predicate due) {
  Py_BEGIN_ALLOW_THREADS
  mutex_lock(&b->mutex);
  if (!due(b)) {
    b->caller_waits = 1;
    cond_wait_ms(&b->caller_wakes, &b->mutex, WAIT_SLICE_MS);
    b->caller_waits = 0;
  }
  mutex_unlock(&b->mutex);
  Py_END_ALLOW_THREADS
  return PyErr_CheckSignals();
}

static int batch_finished(const batch* b) { return b->finished; }

int batch_check_status(batch* b) {
  if (b->status != FILECODE_OK) {
    PyErr_Format(PyExc_RuntimeError, "the batch ended with %s", filecode_strerror(b->status));
    return -1;
  }
  return 0;
}

/* The outcome of a slot as Python sees it: the code (str) or the OSError. */
PyObject* slot_outcome(PyObject* module, const slot* s) {
  if (s->error == FILECODE_OK) {
    return PyUnicode_FromString(s->code);
  }
  return file_error(module, s->error, s->cause, s->original);
}

/* file_codes(paths, kind, threads, progress, sizes, check_changes, cache=None, io=-1) */
PyObject* py_file_codes(PyObject* module, PyObject* args) {
  PyObject *paths, *threads_object, *progress, *cache = Py_None;
  int kind, sizes, check_changes;
  unsigned threads;
  Py_ssize_t io = -1;
  if (!PyArg_ParseTuple(args, "OiOOpp|On:file_codes", &paths, &kind, &threads_object, &progress,
                        &sizes, &check_changes, &cache, &io) ||
      check_kind(kind) < 0 || threads_from(threads_object, &threads) < 0 || check_io(io) < 0) {
    return NULL;
  }
  if (progress != Py_None && !PyCallable_Check(progress)) {
    PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
    return NULL;
  }
  PyObject* list = PySequence_List(paths);
  if (list == NULL) {
    return NULL;
  }
  const size_t count = (size_t)PyList_Size(list);
  PyObject* result = NULL;
  batch b;
  /* Each outcome lands in its own slot, read by index at the end: no order. */
  if (batch_init(&b, kind, threads, 0, count) < 0) {
    Py_DECREF(list);
    return NULL;
  }
  b.check_changes = check_changes;
  b.io = io;
  for (size_t i = 0; i < count; ++i) {
    slot* s = &b.slots[i];
    s->original = PyList_GetItem(list, (Py_ssize_t)i);
    Py_INCREF(s->original);
    if (os_path_from(s->original, &s->os) < 0) {
      goto done;
    }
  }
  Py_CLEAR(list);
  /* Called through filecode.file_codes: its caller's line is the warning's. */
  if (cache_use_begin(&b.cache, module, cache, 2) < 0) {
    goto done;
  }
  b.pushed = count;
  b.no_more = 1;
  if (count > 0) {
    if (batch_start(&b) < 0) {
      goto done;
    }
    /* Progress at most ten times a second, on this thread, and once at the
     * end with the totals. */
    double last_call = now_seconds();
    size_t last_files = 0;
    for (;;) {
      if (wait_slice(&b, batch_finished) < 0) {
        goto done;
      }
      mutex_lock(&b.mutex);
      const int finished = b.finished;
      const size_t files = b.taken;
      const uint64_t bytes = b.bytes;
      mutex_unlock(&b.mutex);
      if (progress != Py_None && files != last_files &&
          (finished || now_seconds() - last_call >= 0.1)) {
        PyObject* answer =
            PyObject_CallFunction(progress, "nK", (Py_ssize_t)files, (unsigned long long)bytes);
        if (answer == NULL) {
          goto done;
        }
        Py_DECREF(answer);
        last_call = now_seconds();
        last_files = files;
      }
      if (finished) {
        break;
      }
    }
    batch_join(&b);
    if (batch_check_status(&b) < 0) {
      goto done;
    }
  }
  result = PyList_New((Py_ssize_t)count);
  for (size_t i = 0; result != NULL && i < count; ++i) {
    const slot* s = &b.slots[i];
    PyObject* outcome = slot_outcome(module, s);
    if (outcome != NULL && sizes) {
      PyObject* pair = Py_BuildValue("NK", outcome, (unsigned long long)s->size);
      outcome = pair;
    }
    if (outcome == NULL) {
      Py_CLEAR(result);
      break;
    }
    PyList_SetItem(result, (Py_ssize_t)i, outcome);
  }
done:
  Py_XDECREF(list);
  batch_free(&b);
  if (cache_use_end(&b.cache, 2) < 0) {
    Py_CLEAR(result);
  }
  return result;
}
