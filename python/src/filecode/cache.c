/* filecode._filecode: the cache of codes, filecode.Cache, over
 * libfilecode-cache, and what a batch does with one (batch.h).
 *
 * The library's functions are thread-safe and each batch gets hooks of its
 * own, so one Cache serves any number of batches at once. What is Python's
 * here (the Cache's state, its users, its warnings) is touched only with
 * the GIL held; the counts alone are written on the batch's threads, under
 * a mutex of their own.
 *
 * Nothing that goes wrong with the cache changes a code or an error of the
 * batch: a cache that cannot be opened is warned about and the batch reads
 * every file, and a write the cache lost is warned about once. The warnings
 * are filecode.CacheWarning, with the library's sentence. */
#include <stdint.h>
#include <string.h>

#include "batch.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

/* As filecodes gives the library's sentences room. */
enum { WHY_SIZE = 512 };

typedef struct {
  PyObject_HEAD
  filecode_cache* cache; /* NULL: not open (the open failed, or it is closed) */
  PyObject* path;        /* as the caller gave it */
  PyObject* problem;     /* str: why the open failed, or the first write lost; or NULL */
  int refresh;           /* nothing looked up, every file read and kept anew */
  int closed;            /* close() was called: it may be used no more */
  int told;              /* the problem was warned about */
  Py_ssize_t users;      /* batches and prunes that hold it */
#if !defined(_WIN32)
  pid_t opener; /* the process that opened it */
#endif
  fc_mutex counts;
  uint64_t hits, misses, kept;
} CacheObject;

/* --- Warnings --------------------------------------------------------------- */

/* Warns with filecode.CacheWarning. An exception already set (Ctrl-C, say,
 * as a batch ends) is kept and outranks the warning's own: -1 only when the
 * warning was turned into an error and is the one set. */
static int cache_warn(PyObject* self, const char* text, int stacklevel) {
  const module_state* state = PyModule_GetState(PyType_GetModule(Py_TYPE(self)));
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  const int failed = PyErr_WarnEx(state->cache_warning, text, stacklevel);
  if (type != NULL) {
    if (failed < 0) {
      PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
    return 0;
  }
  return failed;
}

/* The library's sentence as text; paths in it are the OS's bytes, which
 * need not be UTF-8. */
static PyObject* why_text(const char* why, int error) {
  const char* text = why[0] != '\0' ? why : filecode_cache_strerror(error);
  return PyUnicode_DecodeUTF8(text, (Py_ssize_t)strlen(text), "backslashreplace");
}

/* A problem the cache met, kept and warned about once: the first is the
 * one the library keeps too. */
static int cache_tell(CacheObject* self, int error, const char* why, const char* what,
                      int stacklevel) {
  if (self->told) {
    return 0;
  }
  self->told = 1;
  PyObject* sentence = why_text(why, error);
  if (sentence == NULL) {
    return -1;
  }
  Py_XDECREF(self->problem);
  self->problem = sentence;
  PyObject* text = PyUnicode_FromFormat(what, sentence);
  const char* utf8 = text != NULL ? PyUnicode_AsUTF8AndSize(text, NULL) : NULL;
  const int status = utf8 != NULL ? cache_warn((PyObject*)self, utf8, stacklevel) : -1;
  Py_XDECREF(text);
  return status;
}

/* --- Opening, using and closing ------------------------------------------------ */

static int is_path(PyObject* object) {
  if (PyUnicode_Check(object) || PyBytes_Check(object)) {
    return 1;
  }
  /* Interned: the type's attribute cache keeps the name it was asked with,
   * and a new string each time would be a new one there each time. */
  PyObject* name = PyUnicode_InternFromString("__fspath__");
  const int found = name != NULL && PyObject_HasAttr((PyObject*)Py_TYPE(object), name);
  Py_XDECREF(name);
  return found;
}

/* A new filecode.Cache of the file at path; one whose open failed is a
 * Cache too, after a warning, with no file behind it. NULL with the
 * exception set for a path of the wrong type, or a warning turned into an
 * error. */
static PyObject* cache_open(PyObject* type, PyObject* path, int refresh, int stacklevel) {
  os_path p;
  PyObject* nul = NULL;
  if (os_path_from(path, &p) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
      return NULL;
    }
    /* A NUL inside: no file has that name, and the batch still runs. */
    PyObject *error_type, *error, *traceback;
    PyErr_Fetch(&error_type, &error, &traceback);
    PyErr_NormalizeException(&error_type, &error, &traceback);
    nul = error != NULL ? PyUnicode_FromFormat("cannot open the cache %R: %S", path, error) : NULL;
    Py_XDECREF(error_type);
    Py_XDECREF(error);
    Py_XDECREF(traceback);
    if (nul == NULL) {
      return NULL;
    }
  }
  CacheObject* self = (CacheObject*)new_object(type);
  if (self == NULL) {
    Py_XDECREF(nul);
    os_path_clear(&p);
    return NULL;
  }
  self->cache = NULL;
  self->path = Py_NewRef(path);
  self->problem = NULL;
  self->refresh = refresh;
  self->closed = 0;
  self->told = 0;
  self->users = 0;
  mutex_init(&self->counts);
  self->hits = self->misses = self->kept = 0;
  if (nul != NULL) {
    self->told = 1;
    self->problem = nul;
    PyObject* text = PyUnicode_FromFormat("%U; going on without it", nul);
    const char* utf8 = text != NULL ? PyUnicode_AsUTF8AndSize(text, NULL) : NULL;
    const int failed = utf8 == NULL || cache_warn((PyObject*)self, utf8, stacklevel) < 0;
    Py_XDECREF(text);
    if (failed) {
      Py_DECREF(self);
      return NULL;
    }
    return (PyObject*)self;
  }
  char why[WHY_SIZE] = "";
  filecode_cache* cache = NULL;
  int error;
  /* It may wait for another run's lock, up to the library's five seconds. */
  Py_BEGIN_ALLOW_THREADS
  error = fc_cache_open(p.path, &cache, why, sizeof why);
  Py_END_ALLOW_THREADS
  os_path_clear(&p);
  if (error != FILECODE_CACHE_OK || cache == NULL) {
    if (cache_tell(self, error, why, "%U; going on without it", stacklevel) < 0) {
      Py_DECREF(self);
      return NULL;
    }
    return (PyObject*)self;
  }
  self->cache = cache;
#if !defined(_WIN32)
  self->opener = getpid();
#endif
  return (PyObject*)self;
}

/* A process forked from the one that opened the cache must not touch its
 * SQLite connections, not even to close them: SQLite's locks are the
 * opener's, and the child's writes could damage the file. The child's copy
 * is left alone and it goes on without the cache, told so when it uses it
 * (`tell`), not when it merely drops it. */
static int cache_forked(CacheObject* self, int tell, int stacklevel) {
#if !defined(_WIN32)
  if (self->cache != NULL && self->opener != getpid()) {
    self->cache = NULL;
    self->told = 1;
    if (!tell) {
      return 0;
    }
    PyObject* text = PyUnicode_FromFormat(
        "the cache %R was opened by another process, this one's parent: each process must open "
        "its own",
        self->path);
    if (text == NULL) {
      return -1;
    }
    Py_XDECREF(self->problem);
    self->problem = text;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, NULL);
    return utf8 == NULL ? -1 : cache_warn((PyObject*)self, utf8, stacklevel);
  }
#else
  (void)self, (void)tell, (void)stacklevel;
#endif
  return 0;
}

/* Closes the file, GIL released, as its last writes may take a while. */
static int cache_shut(CacheObject* self, int stacklevel) {
  if (cache_forked(self, 0, stacklevel) < 0) {
    return -1;
  }
  filecode_cache* cache = self->cache;
  if (cache == NULL) {
    return 0;
  }
  self->cache = NULL;
  char why[WHY_SIZE] = "";
  int error;
  Py_BEGIN_ALLOW_THREADS
  error = filecode_cache_close(cache, why, sizeof why);
  Py_END_ALLOW_THREADS
  if (error == FILECODE_CACHE_OK) {
    return 0;
  }
  return cache_tell(self, error, why, "not every code was kept: %U", stacklevel);
}

static int cache_enter(CacheObject* self, int stacklevel) {
  if (self->closed) {
    PyErr_SetString(PyExc_ValueError, "the cache is closed");
    return -1;
  }
  if (cache_forked(self, 1, stacklevel) < 0) {
    return -1;
  }
  self->users++;
  return 0;
}

/* The last user of a Cache closed meanwhile closes its file; otherwise a
 * write it lost is warned about now, not only at close. */
static int cache_leave(CacheObject* self, int stacklevel) {
  self->users--;
  if (self->closed && self->users == 0) {
    return cache_shut(self, stacklevel);
  }
  if (self->cache == NULL || self->told) {
    return 0;
  }
  /* What the batch kept is written now, so that the next batch on this
   * Cache finds it (the GIL held: another thread's close must wait). */
  char why[WHY_SIZE] = "";
  const int error = filecode_cache_flush(self->cache, why, sizeof why);
  if (error == FILECODE_CACHE_OK) {
    return 0;
  }
  return cache_tell(self, error, why, "not every code was kept: %U", stacklevel);
}

static void count(CacheObject* self, uint64_t* counter) {
  mutex_lock(&self->counts);
  (*counter)++;
  mutex_unlock(&self->counts);
}

/* The hits and misses are counted by the outcomes, not here: the library may
 * ask about a file more than once (before it reads it ahead, and before it
 * reads it). */
static int handed_lookup(void* context, int kind, const void* path,
                         const filecode_file_facts* facts, char code[FILECODE_CODE_SIZE]) {
  const cache_use* use = context;
  return use->hooks.lookup(use->hooks.context, kind, path, facts, code);
}

static void counted_store(void* context, int kind, const void* path,
                          const filecode_file_facts* facts, const char* code) {
  cache_use* use = context;
  use->hooks.store(use->hooks.context, kind, path, facts, code);
  CacheObject* self = (CacheObject*)use->cache;
  count(self, &self->kept);
}

void cache_use_code(cache_use* use, int from_cache) {
  CacheObject* self = (CacheObject*)use->cache;
  count(self, from_cache ? &self->hits : &self->misses);
}

int cache_use_begin(cache_use* use, PyObject* module, PyObject* object, int stacklevel) {
  if (object == Py_None) {
    return 0;
  }
  const module_state* state = PyModule_GetState(module);
  PyObject* cache;
  if (PyObject_TypeCheck(object, (PyTypeObject*)state->cache_type)) {
    cache = Py_NewRef(object);
  } else if (is_path(object)) {
    cache = cache_open(state->cache_type, object, 0, stacklevel);
    if (cache == NULL) {
      return -1;
    }
    use->own = 1;
  } else {
    PyObject* name = PyType_GetName(Py_TYPE(object));
    if (name != NULL) {
      PyErr_Format(PyExc_TypeError,
                   "cache must be a path (str, bytes, os.PathLike) or a filecode.Cache, not %U",
                   name);
      Py_DECREF(name);
    }
    return -1;
  }
  CacheObject* self = (CacheObject*)cache;
  if (cache_enter(self, stacklevel) < 0) {
    Py_DECREF(cache);
    use->own = 0;
    return -1;
  }
  use->cache = cache;
  if (self->cache != NULL) {
    use->hooks = fc_cache_store(self->cache, self->refresh ? FILECODE_CACHE_REFRESH : 0U);
    use->store.context = use;
    use->store.lookup = use->hooks.lookup != NULL ? handed_lookup : NULL;
    use->store.store = use->hooks.store != NULL ? counted_store : NULL;
    use->active = 1;
  }
  return 0;
}

int cache_use_end(cache_use* use, int stacklevel) {
  CacheObject* self = (CacheObject*)use->cache;
  if (self == NULL) {
    return 0;
  }
  if (use->own) {
    self->closed = 1;
  }
  const int status = cache_leave(self, stacklevel);
  use->cache = NULL;
  use->own = 0;
  use->active = 0;
  Py_DECREF(self);
  return status;
}

/* --- filecode.Cache ------------------------------------------------------------- */

static PyObject* cache_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static char* keywords[] = {"path", "refresh", NULL};
  PyObject* path;
  int refresh = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$p:Cache", keywords, &path, &refresh)) {
    return NULL;
  }
  if (!is_path(path)) {
    PyObject* name = PyType_GetName(Py_TYPE(path));
    if (name != NULL) {
      PyErr_Format(PyExc_TypeError, "a cache's path is str, bytes or os.PathLike, not %U", name);
      Py_DECREF(name);
    }
    return NULL;
  }
  return cache_open((PyObject*)type, path, refresh, 1);
}

static void cache_dealloc(PyObject* object) {
  CacheObject* self = (CacheObject*)object;
  PyTypeObject* type = Py_TYPE(object);
  /* Dropped unclosed: closed here, as a file is, with what it met told. */
  if (cache_shut(self, 1) < 0) {
    PyErr_WriteUnraisable(NULL);
  }
  mutex_destroy(&self->counts);
  Py_CLEAR(self->path);
  Py_CLEAR(self->problem);
  freefunc free_object = (freefunc)PyType_GetSlot(type, Py_tp_free);
  free_object(object);
  Py_DECREF(type);
}

static PyObject* cache_close(PyObject* object, PyObject* unused) {
  (void)unused;
  CacheObject* self = (CacheObject*)object;
  self->closed = 1;
  /* A batch that still holds it closes it as it ends. */
  if (self->users == 0 && cache_shut(self, 1) < 0) {
    return NULL;
  }
  Py_RETURN_NONE;
}

static PyObject* cache_prune(PyObject* object, PyObject* unused) {
  (void)unused;
  CacheObject* self = (CacheObject*)object;
  if (cache_enter(self, 1) < 0) {
    return NULL;
  }
  uint64_t dropped = 0;
  char why[WHY_SIZE] = "";
  int error = FILECODE_CACHE_OK;
  if (self->cache != NULL) {
    /* A stat of every entry's path: it takes a while on a large cache. */
    Py_BEGIN_ALLOW_THREADS
    error = filecode_cache_prune(self->cache, &dropped, why, sizeof why);
    Py_END_ALLOW_THREADS
  }
  int failed = 0;
  if (error != FILECODE_CACHE_OK) {
    dropped = 0;
    PyObject* sentence = why_text(why, error);
    PyObject* text = sentence != NULL
                         ? PyUnicode_FromFormat(
                               "could not drop the entries of files that are gone: %U", sentence)
                         : NULL;
    const char* utf8 = text != NULL ? PyUnicode_AsUTF8AndSize(text, NULL) : NULL;
    failed = utf8 == NULL || cache_warn(object, utf8, 1) < 0;
    Py_XDECREF(text);
    Py_XDECREF(sentence);
  }
  if (cache_leave(self, 1) < 0) {
    failed = 1;
  }
  return failed ? NULL : PyLong_FromUnsignedLongLong((unsigned long long)dropped);
}

static PyObject* cache_enter_method(PyObject* object, PyObject* unused) {
  (void)unused;
  if (((CacheObject*)object)->closed) {
    PyErr_SetString(PyExc_ValueError, "the cache is closed");
    return NULL;
  }
  return Py_NewRef(object);
}

static PyObject* cache_exit_method(PyObject* object, PyObject* args) {
  (void)args;
  PyObject* done = cache_close(object, NULL);
  if (done == NULL) {
    return NULL;
  }
  Py_DECREF(done);
  Py_RETURN_FALSE;
}

static PyObject* cache_repr(PyObject* object) {
  const CacheObject* self = (const CacheObject*)object;
  const char* state = self->closed ? "closed" : self->cache != NULL ? "open" : "not open";
  return PyUnicode_FromFormat("<filecode.Cache %R, %s>", self->path, state);
}

static uint64_t counted(CacheObject* self, const uint64_t* counter) {
  mutex_lock(&self->counts);
  const uint64_t value = *counter;
  mutex_unlock(&self->counts);
  return value;
}

static PyObject* get_hits(PyObject* object, void* unused) {
  (void)unused;
  CacheObject* self = (CacheObject*)object;
  return PyLong_FromUnsignedLongLong(counted(self, &self->hits));
}

static PyObject* get_misses(PyObject* object, void* unused) {
  (void)unused;
  CacheObject* self = (CacheObject*)object;
  return PyLong_FromUnsignedLongLong(counted(self, &self->misses));
}

static PyObject* get_kept(PyObject* object, void* unused) {
  (void)unused;
  CacheObject* self = (CacheObject*)object;
  return PyLong_FromUnsignedLongLong(counted(self, &self->kept));
}

static PyObject* get_path(PyObject* object, void* unused) {
  (void)unused;
  return Py_NewRef(((CacheObject*)object)->path);
}

static PyObject* get_refresh(PyObject* object, void* unused) {
  (void)unused;
  return PyBool_FromLong(((CacheObject*)object)->refresh);
}

static PyObject* get_closed(PyObject* object, void* unused) {
  (void)unused;
  return PyBool_FromLong(((CacheObject*)object)->closed);
}

static PyObject* get_problem(PyObject* object, void* unused) {
  (void)unused;
  CacheObject* self = (CacheObject*)object;
  if (cache_forked(self, 1, 1) < 0) {
    return NULL;
  }
  if (self->problem != NULL) {
    return Py_NewRef(self->problem);
  }
  if (self->cache != NULL) {
    char why[WHY_SIZE] = "";
    const int error = filecode_cache_problem(self->cache, why, sizeof why);
    if (error != FILECODE_CACHE_OK) {
      return why_text(why, error);
    }
  }
  Py_RETURN_NONE;
}

static PyMethodDef cache_methods[] = {
    {"close", cache_close, METH_NOARGS,
     "close($self, /)\n--\n\nWrite what is pending and close the file; a CacheWarning if not every "
     "code\ncould be kept. A batch still running with the cache closes it as it ends.\nUsing the "
     "cache after close raises ValueError; closing it again does nothing."},
    {"prune", cache_prune, METH_NOARGS,
     "prune($self, /)\n--\n\nDrop the entries of files that no longer exist; the number "
     "dropped."},
    {"__enter__", cache_enter_method, METH_NOARGS, NULL},
    {"__exit__", cache_exit_method, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL}};

static PyGetSetDef cache_getset[] = {
    {"path", get_path, NULL, "The cache file's path, as given.", NULL},
    {"refresh", get_refresh, NULL,
     "True: nothing is looked up; every file is read and its code kept anew.", NULL},
    {"closed", get_closed, NULL, "Whether close() was called.", NULL},
    {"hits", get_hits, NULL, "Codes that came from the cache, no byte of their file read.", NULL},
    {"misses", get_misses, NULL,
     "Codes read from their files, the cache having none for them (new, changed,\nnot yet trusted; "
     "every one with refresh).",
     NULL},
    {"kept", get_kept, NULL, "Codes read from unchanged files and handed to the cache to keep.",
     NULL},
    {"problem", get_problem, NULL,
     "None, or the sentence of what went wrong: why the file could not be opened,\nor the first "
     "write that lost codes.",
     NULL},
    {NULL, NULL, NULL, NULL, NULL}};

static PyType_Slot cache_slots[] = {
    {Py_tp_new, cache_new},
    {Py_tp_dealloc, cache_dealloc},
    {Py_tp_repr, cache_repr},
    {Py_tp_methods, cache_methods},
    {Py_tp_getset, cache_getset},
    {Py_tp_doc,
     "Cache(path, *, refresh=False)\n--\n\n"
     "A cache of codes in the file at path (SQLite; made, with its folders, if\n"
     "there is none), for file_codes(), iter_file_codes() and filecode.dask."},
    {0, NULL}};

PyType_Spec cache_spec = {"filecode.Cache", sizeof(CacheObject), 0, Py_TPFLAGS_DEFAULT,
                          cache_slots};
