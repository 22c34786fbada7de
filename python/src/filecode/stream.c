/* filecode._filecode: the stream, filecode.FileCodes, which iter_file_codes
 * makes: the results of a lazy iterable of paths, as they come, over the
 * batch (batch.h). */
#include <stddef.h>

#include "batch.h"

typedef struct {
  PyObject_HEAD
  PyObject* paths; /* the caller's iterator; NULL once exhausted */
  batch b;
  int ready; /* b is initialised */
  int done;  /* every result handed back, or closed */
  int busy;  /* in __next__, which may release the GIL */
} StreamObject;

/* Paths taken from the caller's iterable at a time, and how few may wait in
 * the ring before more are taken. */
#define STREAM_CHUNK 64

static PyObject* stream_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static char* keywords[] = {"paths",         "kind",  "threads", "ordered", "window",
                             "check_changes", "cache", "io",      NULL};
  PyObject *paths, *threads_object, *cache = Py_None;
  int kind, ordered, check_changes = 1;
  Py_ssize_t window, io = -1;
  unsigned threads;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OiOpn|pOn:Stream", keywords, &paths, &kind,
                                   &threads_object, &ordered, &window, &check_changes, &cache,
                                   &io) ||
      check_kind(kind) < 0 || threads_from(threads_object, &threads) < 0 || check_io(io) < 0) {
    return NULL;
  }
  if (window < 1) {
    PyErr_SetString(PyExc_ValueError, "window must be at least 1");
    return NULL;
  }
  PyObject* iterator = PyObject_GetIter(paths);
  if (iterator == NULL) {
    return NULL;
  }
  StreamObject* self = (StreamObject*)new_object((PyObject*)type);
  if (self == NULL) {
    Py_DECREF(iterator);
    return NULL;
  }
  self->paths = iterator;
  self->ready = 0;
  self->done = 0;
  if (batch_init(&self->b, kind, threads, ordered, (size_t)window) < 0) {
    Py_DECREF(self);
    return NULL;
  }
  self->ready = 1;
  self->b.streaming = 1;
  self->b.check_changes = check_changes;
  self->b.io = io;
  self->busy = 0;
  /* Made through filecode.iter_file_codes: its caller's line is the
   * warning's. */
  if (cache_use_begin(&self->b.cache, PyType_GetModule(type), cache, 2) < 0) {
    Py_DECREF(self);
    return NULL;
  }
  return (PyObject*)self;
}

/* -1 if a warning about the cache was turned into an error (cache_use_end). */
static int stream_close_batch(StreamObject* self) {
  int status = 0;
  if (self->ready) {
    batch_free(&self->b);
    status = cache_use_end(&self->b.cache, 1);
    self->ready = 0;
  }
  self->done = 1;
  Py_CLEAR(self->paths);
  return status;
}

/* Where no exception can be raised: a warning turned into an error is
 * unraisable. */
static void stream_close_quietly(StreamObject* self) {
  if (stream_close_batch(self) < 0) {
    PyErr_WriteUnraisable(NULL);
  }
}

static int stream_traverse(PyObject* self, visitproc visit, void* arg) {
  StreamObject* s = (StreamObject*)self;
  Py_VISIT(s->paths);
  if (s->ready) {
    for (size_t i = 0; i < s->b.window; ++i) {
      Py_VISIT(s->b.slots[i].original);
    }
    Py_VISIT(s->b.cache.cache);
  }
  Py_VISIT(Py_TYPE(self));
  return 0;
}

static int stream_clear(PyObject* self) {
  stream_close_quietly((StreamObject*)self);
  return 0;
}

static void stream_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  stream_close_quietly((StreamObject*)self);
  freefunc free_object = (freefunc)PyType_GetSlot(type, Py_tp_free);
  free_object(self);
  Py_DECREF(type);
}

/* Takes up to STREAM_CHUNK paths from the caller's iterable into free slots
 * and publishes them. -1 with the exception set if the iterable raised or a
 * path is not one. */
static int stream_take_paths(StreamObject* self) {
  batch* b = &self->b;
  size_t room = b->window - (b->pushed - b->low); /* pushed is only written here */
  if (room > STREAM_CHUNK) {
    room = STREAM_CHUNK;
  }
  size_t added = 0;
  int ended = self->paths == NULL, failed = 0;
  while (!ended && added < room) {
    PyObject* path = PyIter_Next(self->paths);
    if (path == NULL) {
      if (PyErr_Occurred()) {
        failed = 1;
      } else {
        ended = 1;
      }
      break;
    }
    slot* s = slot_of(b, b->pushed + added);
    s->original = path;
    if (os_path_from(path, &s->os) < 0) {
      slot_clear(s);
      failed = 1;
      break;
    }
    added++;
  }
  if (ended) {
    Py_CLEAR(self->paths);
  }
  mutex_lock(&b->mutex);
  b->pushed += added;
  b->no_more = ended;
  b->wants_paths = 0;
  cond_broadcast(&b->batch_wakes);
  mutex_unlock(&b->mutex);
  if (failed) {
    return -1;
  }
  if (!b->running && batch_start(b) < 0) {
    return -1;
  }
  return 0;
}

/* The index of the next result to hand back, off the queue of those taken,
 * or (size_t)-1; under the mutex. */
static size_t stream_ready(batch* b, int pop) {
  if (b->ended_count == 0) {
    return (size_t)-1;
  }
  const size_t index = b->ended[b->ended_head];
  if (pop) {
    b->ended_head = (b->ended_head + 1) % b->window;
    b->ended_count--;
  }
  return index;
}

/* Whether the caller should take more paths from the iterable now: there is
 * room in the window, and the library is out of paths or running low. */
static int stream_wants(const batch* b, int more) {
  return more && b->pushed - b->low < b->window &&
         (b->wants_paths || b->pushed - b->given < STREAM_CHUNK);
}

static int stream_due_more(const batch* b) {
  return b->finished || stream_ready((batch*)b, 0) != (size_t)-1 || stream_wants(b, 1);
}

static int stream_due_last(const batch* b) {
  return b->finished || stream_ready((batch*)b, 0) != (size_t)-1;
}

static PyObject* stream_step(StreamObject* self) {
  batch* b = &self->b;
  for (;;) {
    mutex_lock(&b->mutex);
    const size_t index = stream_ready(b, 1);
    const int finished = b->finished;
    const int want = stream_wants(b, self->paths != NULL);
    mutex_unlock(&b->mutex);
    if (index != (size_t)-1) {
      slot* s = slot_of(b, index);
      PyObject* outcome = slot_outcome(PyType_GetModule(Py_TYPE((PyObject*)self)), s);
      PyObject* pair = outcome == NULL ? NULL : Py_BuildValue("ON", s->original, outcome);
      if (pair == NULL) {
        return NULL;
      }
      slot_clear(s);
      while (b->low < b->pushed && slot_of(b, b->low)->original == NULL) {
        b->low++;
      }
      return pair;
    }
    if (finished) {
      batch_join(b);
      batch_check_status(b);
      return NULL; /* StopIteration, or the RuntimeError just set */
    }
    if (want || !b->running) {
      if (stream_take_paths(self) < 0) {
        return NULL;
      }
      continue;
    }
    if (wait_slice(b, self->paths != NULL ? stream_due_more : stream_due_last) < 0) {
      return NULL;
    }
  }
}

static PyObject* stream_next(PyObject* object) {
  StreamObject* self = (StreamObject*)object;
  if (self->done) {
    return NULL;
  }
  if (self->busy) {
    PyErr_SetString(PyExc_ValueError, "the file codes are being read by another thread");
    return NULL;
  }
  self->busy = 1;
  PyObject* pair = stream_step(self);
  self->busy = 0;
  if (pair == NULL) {
    stream_close_batch(self); /* a warning's error, unless the stream's own came first */
  }
  return pair;
}

static int stream_close_now(StreamObject* self) {
  if (self->busy) {
    PyErr_SetString(PyExc_ValueError, "the file codes are being read by another thread");
    return -1;
  }
  return stream_close_batch(self);
}

static PyObject* stream_close(PyObject* self, PyObject* unused) {
  (void)unused;
  if (stream_close_now((StreamObject*)self) < 0) {
    return NULL;
  }
  Py_RETURN_NONE;
}

static PyObject* stream_enter(PyObject* self, PyObject* unused) {
  (void)unused;
  Py_INCREF(self);
  return self;
}

static PyObject* stream_exit(PyObject* self, PyObject* args) {
  (void)args;
  if (stream_close_now((StreamObject*)self) < 0) {
    return NULL;
  }
  Py_RETURN_FALSE;
}

static PyObject* stream_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

static PyMethodDef stream_methods[] = {
    {"close", stream_close, METH_NOARGS,
     "close($self, /)\n--\n\nStop the batch: the files in progress are closed, no more paths "
     "are taken, and the iterator ends."},
    {"__enter__", stream_enter, METH_NOARGS, NULL},
    {"__exit__", stream_exit, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL}};

static PyType_Slot stream_slots[] = {{Py_tp_new, stream_new},
                                     {Py_tp_dealloc, stream_dealloc},
                                     {Py_tp_traverse, stream_traverse},
                                     {Py_tp_clear, stream_clear},
                                     {Py_tp_iter, stream_iter},
                                     {Py_tp_iternext, stream_next},
                                     {Py_tp_methods, stream_methods},
                                     {Py_tp_doc,
                                      "The (path, code or OSError) pairs of a streamed batch; see\n"
                                      "filecode.iter_file_codes, which makes them."},
                                     {0, NULL}};

PyType_Spec stream_spec = {"filecode.FileCodes", sizeof(StreamObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, stream_slots};
