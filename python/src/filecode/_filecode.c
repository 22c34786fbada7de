/* filecode._filecode: libfilecode for CPython, on the limited API (one build
 * serves every CPython from the version in Py_LIMITED_API on, which setup.py
 * sets).
 *
 * What touches files, or more than HASH_GIL_MINSIZE bytes, runs with the GIL
 * released. A batch of files runs on a thread of its own while the calling
 * thread waits in short slices, so that it can run Python's signal handlers
 * (Ctrl-C), call the progress callable and stop the batch; the library's
 * callbacks (next, take) never touch a Python object, only the slots below,
 * under the batch's mutex. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <filecode/filecode.h>

#if FILECODE_VERSION_MAJOR != 1 || FILECODE_VERSION_MINOR < 3
#error "filecode for Python needs libfilecode 1.3 or later (filecode_file_codes_stream)"
#endif

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <time.h>
#endif

#ifndef FILECODE_PY_VERSION
#error "setup.py defines FILECODE_PY_VERSION, the package's version"
#endif

/* Bytes-like objects are read in place through the buffer protocol, which
 * the limited API has from 3.11 on. */
#if defined(Py_LIMITED_API) && Py_LIMITED_API + 0 < 0x030B0000
#error "filecode for Python needs the limited API of 3.11 or later (the buffer protocol)"
#endif

/* As hashlib: below this many bytes, releasing and taking the GIL back costs
 * more than the hashing. */
#define HASH_GIL_MINSIZE 2048

/* --- Threads, locks and a clock for the batch --------------------------------- */
#if defined(_WIN32)
typedef SRWLOCK fc_mutex;
typedef CONDITION_VARIABLE fc_cond;
typedef HANDLE fc_thread;
static void mutex_init(fc_mutex* m) { InitializeSRWLock(m); }
static void mutex_destroy(fc_mutex* m) { (void)m; }
static void mutex_lock(fc_mutex* m) { AcquireSRWLockExclusive(m); }
static void mutex_unlock(fc_mutex* m) { ReleaseSRWLockExclusive(m); }
static void cond_init(fc_cond* c) { InitializeConditionVariable(c); }
static void cond_destroy(fc_cond* c) { (void)c; }
static void cond_signal(fc_cond* c) { WakeConditionVariable(c); }
static void cond_broadcast(fc_cond* c) { WakeAllConditionVariable(c); }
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
typedef pthread_mutex_t fc_mutex;
typedef pthread_cond_t fc_cond;
typedef pthread_t fc_thread;
static void mutex_init(fc_mutex* m) { pthread_mutex_init(m, NULL); }
static void mutex_destroy(fc_mutex* m) { pthread_mutex_destroy(m); }
static void mutex_lock(fc_mutex* m) { pthread_mutex_lock(m); }
static void mutex_unlock(fc_mutex* m) { pthread_mutex_unlock(m); }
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
static void cond_broadcast(fc_cond* c) { pthread_cond_broadcast(c); }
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

/* --- Paths as the OS takes them ------------------------------------------------
 * POSIX: bytes, os.fsencode's (so names that are not valid UTF-8 work);
 * Windows: UTF-16. */
#if defined(_WIN32)
typedef wchar_t fc_char;
typedef filecode_result_w fc_result;
#define fc_stream filecode_file_codes_stream_w
#else
typedef char fc_char;
typedef filecode_result fc_result;
#define fc_stream filecode_file_codes_stream
#endif

/* The path as the OS takes it, for the library: *owner keeps it alive (bytes
 * on POSIX; on Windows *wide is the PyMem copy to free). str, bytes and
 * os.PathLike, as os.open takes them; a NUL inside is a ValueError. */
typedef struct {
  PyObject* owner;
  fc_char* wide;
  const fc_char* path;
} os_path;

static int os_path_from(PyObject* object, os_path* out) {
  out->owner = NULL;
  out->wide = NULL;
  out->path = NULL;
#if defined(_WIN32)
  PyObject* text = NULL;
  if (!PyUnicode_FSDecoder(object, &text)) {
    return -1;
  }
  Py_ssize_t length = 0;
  out->wide = PyUnicode_AsWideCharString(text, &length);
  Py_DECREF(text);
  if (out->wide == NULL) {
    return -1;
  }
  out->path = out->wide;
#else
  PyObject* bytes = NULL;
  if (!PyUnicode_FSConverter(object, &bytes)) {
    return -1;
  }
  out->owner = bytes;
  out->path = PyBytes_AsString(bytes);
  if (out->path == NULL) {
    Py_CLEAR(out->owner);
    return -1;
  }
#endif
  return 0;
}

static void os_path_clear(os_path* p) {
  Py_CLEAR(p->owner);
  if (p->wide != NULL) {
    PyMem_Free(p->wide);
    p->wide = NULL;
  }
  p->path = NULL;
}

/* --- Errors ------------------------------------------------------------------- */

/* The OSError for a file that gave no code: the subclass the cause calls for
 * (FileNotFoundError, PermissionError, IsADirectoryError, ...), with errno,
 * strerror and filename (the path as the caller gave it) set, as os.open
 * would raise it. An empty path gets what the OS gives for one: ENOENT. */
static PyObject* file_error(int error, int cause, PyObject* filename) {
#if defined(_WIN32)
  if (error == FILECODE_E_PATH) {
    cause = ERROR_PATH_NOT_FOUND;
  } else if (cause == 0) {
    cause = error == FILECODE_E_NOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_READ_FAULT;
  }
  wchar_t* text = NULL;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      NULL, (DWORD)cause, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPWSTR)&text, 0, NULL);
  DWORD end = length;
  while (end > 0 && (text[end - 1] == L'\r' || text[end - 1] == L'\n' || text[end - 1] == L'.')) {
    --end;
  }
  PyObject* message = end > 0 ? PyUnicode_FromWideChar(text, (Py_ssize_t)end)
                              : PyUnicode_FromFormat("Windows error %d", cause);
  if (text != NULL) {
    LocalFree(text);
  }
  if (message == NULL) {
    return NULL;
  }
  /* OSError(None, message, filename, winerror) picks errno and the subclass
   * from the Windows error, as the os module's errors do. */
  PyObject* exception =
      PyObject_CallFunction(PyExc_OSError, "OOOi", Py_None, message, filename, cause);
  Py_DECREF(message);
  return exception;
#else
  if (error == FILECODE_E_PATH) {
    cause = ENOENT;
  } else if (cause == 0) {
    cause = error == FILECODE_E_NOMEM ? ENOMEM : EIO;
  }
  return PyObject_CallFunction(PyExc_OSError, "isO", cause, strerror(cause), filename);
#endif
}

static int raise_file_error(int error, int cause, PyObject* filename) {
  PyObject* exception = file_error(error, cause, filename);
  if (exception != NULL) {
    PyErr_SetObject((PyObject*)Py_TYPE(exception), exception);
    Py_DECREF(exception);
  }
  return -1;
}

static int check_kind(int kind) {
  if (kind != FILECODE_SHA1 && kind != FILECODE_CRC64) {
    PyErr_Format(PyExc_ValueError, "unknown kind of code: %d", kind);
    return -1;
  }
  return 0;
}

static int threads_from(PyObject* object, unsigned* threads) {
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

/* --- Bytes-like objects ------------------------------------------------------- */

static int get_bytes(PyObject* object, Py_buffer* view) {
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "Strings must be encoded before hashing");
    return -1;
  }
  return PyObject_GetBuffer(object, view, PyBUF_SIMPLE);
}

/* --- The module's state ------------------------------------------------------
 * As CPython's own modules keep theirs (multi-phase initialisation): the
 * hash types, one a kind, in which a hash object's constructor finds its
 * kind. */

enum { HASH_KINDS = 2 };

typedef struct {
  PyObject* hash_types[HASH_KINDS];
} module_state;

/* --- The hash objects ---------------------------------------------------------
 * hashlib's shape: update, digest, hexdigest, copy, name, digest_size and
 * block_size, and code() for the tool's text. One set of functions serves
 * every kind of hash, as hashlib's OpenSSL module has one type for every
 * algorithm: a kind is its name, its sizes and four functions over a state.
 * Each kind is still a type of its own (filecode.sha1, filecode.crc64), so
 * that isinstance, help() and the stubs tell them apart: the types are made
 * from the kinds at import, each with its kind's documentation and
 * attributes, and an object notes its kind when it is made.
 *
 * A large update runs with the GIL released, under the object's own lock
 * (made on first need, as hashlib does), so that two threads feeding one
 * object take turns rather than mix their states. */

typedef union {
  filecode_sha1_state sha1;
  uint64_t crc64;
} hash_state;

/* The longest digest of any kind. */
#define HASH_DIGEST_MAX FILECODE_SHA1_SIZE

typedef struct {
  const char* name;      /* hashlib's name, which the constructor's errors give */
  const char* type_name; /* filecode.<name> */
  int digest_size;
  int block_size;
  void (*init)(hash_state* state);
  void (*update)(hash_state* state, const void* data, size_t size);
  /* The digest of a copy of the object's state, which it may spend. */
  void (*digest)(hash_state* state, unsigned char* digest);
  void (*code)(const unsigned char* digest, char code[FILECODE_CODE_SIZE]);
  /* What the kind's type shows beside the common functions. */
  const char* doc;
  PyMethodDef* methods;
  PyGetSetDef* getset;
} hash_kind;

typedef struct {
  PyObject_HEAD
  const hash_kind* kind;
  PyThread_type_lock lock;
  hash_state state;
} HashObject;

/* The kinds */

static void sha1_init(hash_state* state) { filecode_sha1_init(&state->sha1); }

static void sha1_update(hash_state* state, const void* data, size_t size) {
  filecode_sha1_update(&state->sha1, data, size);
}

static void sha1_digest(hash_state* state, unsigned char* digest) {
  filecode_sha1_final(&state->sha1, digest);
}

static void sha1_code(const unsigned char* digest, char code[FILECODE_CODE_SIZE]) {
  filecode_sha1_code(digest, code);
}

static void crc64_init(hash_state* state) { state->crc64 = 0; }

static void crc64_update(hash_state* state, const void* data, size_t size) {
  state->crc64 = filecode_crc64(state->crc64, data, size);
}

/* A CRC's digest is its 8 bytes, most significant first. */
static void crc64_digest(hash_state* state, unsigned char* digest) {
  uint64_t value = state->crc64;
  for (int i = 7; i >= 0; --i) {
    digest[i] = (unsigned char)(value & 0xFF);
    value >>= 8;
  }
}

static uint64_t crc64_of(const unsigned char* digest) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    value = value << 8 | digest[i];
  }
  return value;
}

static void crc64_code(const unsigned char* digest, char code[FILECODE_CODE_SIZE]) {
  filecode_crc64_code(crc64_of(digest), code);
}

/* The objects */

static void enter(PyThread_type_lock lock) {
  if (lock != NULL && !PyThread_acquire_lock(lock, NOWAIT_LOCK)) {
    Py_BEGIN_ALLOW_THREADS
    PyThread_acquire_lock(lock, WAIT_LOCK);
    Py_END_ALLOW_THREADS
  }
}

static void leave(PyThread_type_lock lock) {
  if (lock != NULL) {
    PyThread_release_lock(lock);
  }
}

static int make_lock(PyThread_type_lock* lock) {
  if (*lock == NULL) {
    *lock = PyThread_allocate_lock();
    if (*lock == NULL) {
      PyErr_SetString(PyExc_MemoryError, "cannot allocate a lock");
      return -1;
    }
  }
  return 0;
}

static PyObject* new_object(PyObject* type) {
  allocfunc alloc = (allocfunc)PyType_GetSlot((PyTypeObject*)type, Py_tp_alloc);
  return alloc((PyTypeObject*)type, 0);
}

static int hash_feed(HashObject* self, PyObject* data) {
  Py_buffer view;
  if (get_bytes(data, &view) < 0) {
    return -1;
  }
  if (view.len >= HASH_GIL_MINSIZE) {
    if (make_lock(&self->lock) < 0) {
      PyBuffer_Release(&view);
      return -1;
    }
    Py_BEGIN_ALLOW_THREADS
    PyThread_acquire_lock(self->lock, WAIT_LOCK);
    self->kind->update(&self->state, view.buf, (size_t)view.len);
    PyThread_release_lock(self->lock);
    Py_END_ALLOW_THREADS
  } else {
    enter(self->lock);
    self->kind->update(&self->state, view.buf, (size_t)view.len);
    leave(self->lock);
  }
  PyBuffer_Release(&view);
  return 0;
}

static void hash_digest_of(HashObject* self, unsigned char digest[HASH_DIGEST_MAX]) {
  enter(self->lock);
  hash_state copy = self->state;
  leave(self->lock);
  self->kind->digest(&copy, digest);
}

static PyObject* hash_update(PyObject* self, PyObject* data) {
  if (hash_feed((HashObject*)self, data) < 0) {
    return NULL;
  }
  Py_RETURN_NONE;
}

static PyObject* hash_digest(PyObject* self, PyObject* unused) {
  (void)unused;
  unsigned char digest[HASH_DIGEST_MAX];
  hash_digest_of((HashObject*)self, digest);
  return PyBytes_FromStringAndSize((const char*)digest, ((HashObject*)self)->kind->digest_size);
}

static const char hex_lower[] = "0123456789abcdef";

static PyObject* hash_hexdigest(PyObject* self, PyObject* unused) {
  (void)unused;
  unsigned char digest[HASH_DIGEST_MAX];
  char text[2 * HASH_DIGEST_MAX];
  hash_digest_of((HashObject*)self, digest);
  const int size = ((HashObject*)self)->kind->digest_size;
  for (int i = 0; i < size; ++i) {
    text[2 * i] = hex_lower[digest[i] >> 4];
    text[2 * i + 1] = hex_lower[digest[i] & 15];
  }
  return PyUnicode_FromStringAndSize(text, 2 * size);
}

static PyObject* hash_code(PyObject* self, PyObject* unused) {
  (void)unused;
  unsigned char digest[HASH_DIGEST_MAX];
  char code[FILECODE_CODE_SIZE];
  hash_digest_of((HashObject*)self, digest);
  ((HashObject*)self)->kind->code(digest, code);
  return PyUnicode_FromString(code);
}

static PyObject* hash_copy(PyObject* self, PyObject* unused) {
  (void)unused;
  HashObject* from = (HashObject*)self;
  HashObject* copy = (HashObject*)new_object((PyObject*)Py_TYPE(self));
  if (copy == NULL) {
    return NULL;
  }
  copy->kind = from->kind;
  copy->lock = NULL;
  enter(from->lock);
  copy->state = from->state;
  leave(from->lock);
  return (PyObject*)copy;
}

static PyObject* hash_name(PyObject* self, void* unused) {
  (void)unused;
  return PyUnicode_FromString(((HashObject*)self)->kind->name);
}

static PyObject* hash_digest_size(PyObject* self, void* unused) {
  (void)unused;
  return PyLong_FromLong(((HashObject*)self)->kind->digest_size);
}

static PyObject* hash_block_size(PyObject* self, void* unused) {
  (void)unused;
  return PyLong_FromLong(((HashObject*)self)->kind->block_size);
}

static PyObject* crc64_value(PyObject* self, void* unused) {
  (void)unused;
  unsigned char digest[HASH_DIGEST_MAX];
  hash_digest_of((HashObject*)self, digest);
  return PyLong_FromUnsignedLongLong(crc64_of(digest));
}

/* The types: the functions above, with each kind's documentation. */

static PyMethodDef sha1_methods[] = {
    {"update", hash_update, METH_O,
     "update($self, data, /)\n--\n\nAdd the bytes of a bytes-like object to the hash."},
    {"digest", hash_digest, METH_NOARGS,
     "digest($self, /)\n--\n\nThe 20 bytes of the SHA-1 of what was added so far."},
    {"hexdigest", hash_hexdigest, METH_NOARGS,
     "hexdigest($self, /)\n--\n\nThe digest as 40 lower-case hexadecimal digits, as hashlib's."},
    {"code", hash_code, METH_NOARGS,
     "code($self, /)\n--\n\nThe digest as the filecode tool prints it: 40 upper-case "
     "hexadecimal digits."},
    {"copy", hash_copy, METH_NOARGS,
     "copy($self, /)\n--\n\nA copy of the hash, to go on from here separately."},
    {NULL, NULL, 0, NULL}};

static PyGetSetDef sha1_getset[] = {
    {"name", hash_name, NULL, "'sha1'", NULL},
    {"digest_size", hash_digest_size, NULL, "20, the bytes of digest()", NULL},
    {"block_size", hash_block_size, NULL, "64, the bytes of SHA-1's block", NULL},
    {NULL, NULL, NULL, NULL, NULL}};

static PyMethodDef crc64_methods[] = {
    {"update", hash_update, METH_O,
     "update($self, data, /)\n--\n\nAdd the bytes of a bytes-like object to the CRC."},
    {"digest", hash_digest, METH_NOARGS,
     "digest($self, /)\n--\n\nThe CRC as 8 bytes, most significant first."},
    {"hexdigest", hash_hexdigest, METH_NOARGS,
     "hexdigest($self, /)\n--\n\nThe CRC as 16 lower-case hexadecimal digits."},
    {"code", hash_code, METH_NOARGS,
     "code($self, /)\n--\n\nThe CRC as the filecode tool prints it: an unsigned decimal number."},
    {"copy", hash_copy, METH_NOARGS,
     "copy($self, /)\n--\n\nA copy of the CRC, to go on from here separately."},
    {NULL, NULL, 0, NULL}};

static PyGetSetDef crc64_getset[] = {
    {"name", hash_name, NULL, "'crc64'", NULL},
    {"digest_size", hash_digest_size, NULL, "8, the bytes of digest()", NULL},
    {"block_size", hash_block_size, NULL, "1: a CRC takes any number of bytes at a time", NULL},
    {"value", crc64_value, NULL, "The CRC so far, as an int (0 for no bytes)", NULL},
    {NULL, NULL, NULL, NULL, NULL}};

/* The module state's hash_types hold their types, in this order. */
static const hash_kind hash_kinds[HASH_KINDS] = {
    {"sha1", "filecode.sha1", FILECODE_SHA1_SIZE, 64, sha1_init, sha1_update, sha1_digest,
     sha1_code,
     "sha1(data=b'', *, usedforsecurity=True)\n--\n\n"
     "A SHA-1 hash object, as hashlib.sha1's, on the library's SHA-1 (the SHA\n"
     "instructions or AVX-512 where the CPU has them). data, any bytes-like object,\n"
     "is added first. usedforsecurity is taken for hashlib's sake and changes\n"
     "nothing. code() gives the digest as the filecode tool prints it.",
     sha1_methods, sha1_getset},
    {"crc64", "filecode.crc64", 8, 1, crc64_init, crc64_update, crc64_digest, crc64_code,
     "crc64(data=b'', *, usedforsecurity=True)\n--\n\n"
     "A CRC-64/XZ in hashlib's shape (ECMA-182 polynomial, reflected, preset and\n"
     "final inversion all ones): the check value, of b'123456789', is\n"
     "0x995DC9BBDF1939FA. value is the CRC as an int; code() gives it as the\n"
     "filecode tool prints it, in decimal; digest() is its 8 bytes, most\n"
     "significant first. usedforsecurity is taken for hashlib's sake; a CRC is\n"
     "no protection against anyone who means to change the data.",
     crc64_methods, crc64_getset},
};

/* The kind whose type this is, from the module's state. */
static const hash_kind* kind_of(PyTypeObject* type) {
  const module_state* state = PyType_GetModuleState(type);
  for (size_t i = 0; state != NULL && i < HASH_KINDS; ++i) {
    if (state->hash_types[i] == (PyObject*)type) {
      return &hash_kinds[i];
    }
  }
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_RuntimeError, "filecode._filecode has been unloaded");
  }
  return NULL;
}

static PyObject* hash_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const hash_kind* kind = kind_of(type);
  if (kind == NULL) {
    return NULL;
  }
  static char* keywords[] = {"data", "usedforsecurity", NULL};
  char format[32];
  PyOS_snprintf(format, sizeof format, "|O$p:%s", kind->name);
  PyObject* data = NULL;
  int usedforsecurity = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, keywords, &data, &usedforsecurity)) {
    return NULL;
  }
  HashObject* self = (HashObject*)new_object((PyObject*)type);
  if (self == NULL) {
    return NULL;
  }
  self->kind = kind;
  self->lock = NULL;
  kind->init(&self->state);
  if (data != NULL && hash_feed(self, data) < 0) {
    Py_DECREF(self);
    return NULL;
  }
  return (PyObject*)self;
}

static void hash_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (((HashObject*)self)->lock != NULL) {
    PyThread_free_lock(((HashObject*)self)->lock);
  }
  freefunc free_object = (freefunc)PyType_GetSlot(type, Py_tp_free);
  free_object(self);
  Py_DECREF(type);
}

/* Makes the type of each kind, in the module and its state. */
static int hash_add_types(PyObject* module, module_state* state) {
  for (size_t i = 0; i < HASH_KINDS; ++i) {
    const hash_kind* kind = &hash_kinds[i];
    PyType_Slot slots[] = {{Py_tp_new, hash_new},
                           {Py_tp_dealloc, hash_dealloc},
                           {Py_tp_methods, kind->methods},
                           {Py_tp_getset, kind->getset},
                           {Py_tp_doc, (void*)kind->doc},
                           {0, NULL}};
    PyType_Spec layout = {kind->type_name, (int)sizeof(HashObject), 0, Py_TPFLAGS_DEFAULT, slots};
    state->hash_types[i] = PyType_FromModuleAndSpec(module, &layout, NULL);
    if (state->hash_types[i] == NULL ||
        PyModule_AddType(module, (PyTypeObject*)state->hash_types[i]) < 0) {
      return -1;
    }
  }
  return 0;
}

/* --- Functions over memory ---------------------------------------------------- */

static int u64_from(PyObject* object, uint64_t* value) {
  const unsigned long long v = PyLong_AsUnsignedLongLong(object);
  if (v == (unsigned long long)-1 && PyErr_Occurred()) {
    return -1;
  }
  *value = (uint64_t)v;
  return 0;
}

static PyObject* py_crc64_combine(PyObject* module, PyObject* args) {
  (void)module;
  PyObject *a, *b, *size;
  uint64_t crc_a, crc_b, size_b;
  if (!PyArg_ParseTuple(args, "OOO:crc64_combine", &a, &b, &size) || u64_from(a, &crc_a) < 0 ||
      u64_from(b, &crc_b) < 0 || u64_from(size, &size_b) < 0) {
    return NULL;
  }
  return PyLong_FromUnsignedLongLong(filecode_crc64_combine(crc_a, crc_b, size_b));
}

static PyObject* py_sha1_many(PyObject* module, PyObject* buffers) {
  (void)module;
  PyObject* list = PySequence_List(buffers);
  if (list == NULL) {
    return NULL;
  }
  const Py_ssize_t count = PyList_Size(list);
  Py_buffer* views = PyMem_Calloc((size_t)count + 1, sizeof *views);
  const void** data = PyMem_Calloc((size_t)count + 1, sizeof *data);
  size_t* sizes = PyMem_Calloc((size_t)count + 1, sizeof *sizes);
  unsigned char(*digests)[FILECODE_SHA1_SIZE] =
      PyMem_Calloc((size_t)count + 1, sizeof *digests);
  PyObject* result = NULL;
  Py_ssize_t held = 0;
  size_t total = 0;
  if (views == NULL || data == NULL || sizes == NULL || digests == NULL) {
    PyErr_NoMemory();
    goto done;
  }
  for (; held < count; ++held) {
    if (get_bytes(PyList_GetItem(list, held), &views[held]) < 0) {
      goto done;
    }
    data[held] = views[held].buf;
    sizes[held] = (size_t)views[held].len;
    total += sizes[held];
  }
  if (total >= HASH_GIL_MINSIZE) {
    Py_BEGIN_ALLOW_THREADS
    filecode_sha1_many((size_t)count, data, sizes, digests);
    Py_END_ALLOW_THREADS
  } else {
    filecode_sha1_many((size_t)count, data, sizes, digests);
  }
  result = PyList_New(count);
  for (Py_ssize_t i = 0; result != NULL && i < count; ++i) {
    PyObject* digest = PyBytes_FromStringAndSize((const char*)digests[i], FILECODE_SHA1_SIZE);
    if (digest == NULL) {
      Py_CLEAR(result);
      break;
    }
    PyList_SetItem(result, i, digest);
  }
done:
  for (Py_ssize_t i = 0; i < held; ++i) {
    PyBuffer_Release(&views[i]);
  }
  PyMem_Free(views);
  PyMem_Free((void*)data);
  PyMem_Free(sizes);
  PyMem_Free(digests);
  Py_DECREF(list);
  return result;
}

static PyObject* py_variant(PyObject* module, PyObject* kind) {
  (void)module;
  const long value = PyLong_AsLong(kind);
  if (value == -1 && PyErr_Occurred()) {
    return NULL;
  }
  if (check_kind((int)value) < 0) {
    return NULL;
  }
  return PyUnicode_FromString(filecode_variant((int)value));
}

static PyObject* py_library_version(PyObject* module, PyObject* unused) {
  (void)module, (void)unused;
  const unsigned v = filecode_version();
  return PyUnicode_FromFormat("%u.%u.%u", v / 10000, v / 100 % 100, v % 100);
}

/* --- One file ------------------------------------------------------------------ */

static PyObject* py_file_code(PyObject* module, PyObject* args) {
  (void)module;
  PyObject* path;
  int kind;
  if (!PyArg_ParseTuple(args, "Oi:file_code", &path, &kind) || check_kind(kind) < 0) {
    return NULL;
  }
  char code[FILECODE_CODE_SIZE];
  int error, cause = 0;
  if (PyLong_Check(path)) {
    /* A descriptor the caller opened, read from its position on and left
     * open, as os functions take one in place of a path. */
    const long number = PyLong_AsLong(path);
    if (number == -1 && PyErr_Occurred()) {
      return NULL;
    }
    if (number < 0 || number > INT_MAX) {
      PyErr_SetString(PyExc_ValueError, "a file descriptor is an int from 0 on");
      return NULL;
    }
    const int fd = (int)number;
    Py_BEGIN_ALLOW_THREADS
#if defined(_WIN32)
    const intptr_t handle = _get_osfhandle(fd);
    error = handle == -1 ? FILECODE_E_READ
                         : filecode_handle_code(kind, (void*)handle, code);
    cause = error == FILECODE_E_READ && handle == -1 ? ERROR_INVALID_HANDLE : (int)GetLastError();
#else
    error = filecode_fd_code(kind, fd, code);
    cause = errno;
#endif
    Py_END_ALLOW_THREADS
  } else {
    os_path p;
    if (os_path_from(path, &p) < 0) {
      return NULL;
    }
    Py_BEGIN_ALLOW_THREADS
#if defined(_WIN32)
    error = filecode_file_code_w(kind, p.path, code);
    cause = (int)GetLastError();
#else
    error = filecode_file_code(kind, p.path, code);
    cause = errno;
#endif
    Py_END_ALLOW_THREADS
    os_path_clear(&p);
  }
  if (error != FILECODE_OK) {
    raise_file_error(error, error == FILECODE_E_PATH ? 0 : cause, path);
    return NULL;
  }
  return PyUnicode_FromString(code);
}

/* --- Batches ------------------------------------------------------------------
 * One streamed batch of the library, on a thread of its own. Paths live in a
 * ring of `window` slots, slot i % window for the path numbered i; the
 * calling thread fills slots and publishes them by raising `pushed`, the
 * library's next hands them out in that order, its take fills in the outcome.
 * Paths further ahead than `window` of the oldest one not yet handed back to
 * Python are not taken from the caller's iterable, which bounds the memory
 * of a stream whatever its length. A whole list (file_codes) is one window. */

typedef struct {
  PyObject* original; /* the path as the caller gave it; NULL once handed back */
  os_path os;
  int taken; /* set by take, under the mutex */
  int error;
  int cause;
  uint64_t size;
  char code[FILECODE_CODE_SIZE];
} slot;

typedef struct {
  int kind;
  unsigned threads;
  int ordered;
  fc_mutex mutex;
  fc_cond caller_wakes; /* the calling thread waits on it */
  fc_cond batch_wakes;  /* next waits on it */
  slot* slots;
  size_t window;
  /* Under the mutex. */
  size_t pushed;     /* slots published, paths 0 .. pushed - 1 */
  size_t given;      /* handed to the library by next */
  size_t taken;      /* outcomes take has stored */
  uint64_t bytes;    /* bytes read by the files taken */
  int no_more;       /* the caller has published its last path */
  int stop;          /* the caller wants the batch to end */
  int wants_paths;   /* next is waiting for the caller */
  int caller_waits;  /* the caller is waiting for an outcome */
  int streaming;     /* take wakes the caller (a stream hands results back as they come) */
  int finished;      /* the library returned */
  int status;        /* what it returned */
  size_t* ended;     /* unordered: the indices taken, in the order they ended */
  size_t ended_head, ended_count;
  /* The calling thread's alone. */
  size_t low; /* every path below it has been handed back */
  int running;
  fc_thread thread;
} batch;

static int batch_init(batch* b, int kind, unsigned threads, int ordered, size_t window) {
  memset(b, 0, sizeof *b);
  b->kind = kind;
  b->threads = threads;
  b->ordered = ordered;
  b->window = window > 0 ? window : 1;
  b->slots = PyMem_Calloc(b->window, sizeof *b->slots);
  if (!ordered) {
    b->ended = PyMem_Calloc(b->window, sizeof *b->ended);
  }
  if (b->slots == NULL || (!ordered && b->ended == NULL)) {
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

static slot* slot_of(batch* b, size_t index) { return &b->slots[index % b->window]; }

static void slot_clear(slot* s) {
  Py_CLEAR(s->original);
  os_path_clear(&s->os);
  s->taken = 0;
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
  s->taken = 1;
  b->taken++;
  b->bytes += result->size;
  if (b->ended != NULL) {
    b->ended[(b->ended_head + b->ended_count) % b->window] = result->index;
    b->ended_count++;
  }
  if (b->streaming && b->caller_waits) {
    cond_signal(&b->caller_wakes);
  }
  mutex_unlock(&b->mutex);
  return 0;
}

static void batch_run(void* context) {
  batch* b = context;
  const int status = fc_stream(b->kind, next_path, take_result, b, b->threads);
  mutex_lock(&b->mutex);
  b->status = status;
  b->finished = 1;
  cond_broadcast(&b->caller_wakes);
  mutex_unlock(&b->mutex);
}

static int batch_start(batch* b) {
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
static void batch_join(batch* b) {
  if (b->running) {
    Py_BEGIN_ALLOW_THREADS
    thread_join(b->thread);
    Py_END_ALLOW_THREADS
    b->running = 0;
  }
}

static void batch_free(batch* b) {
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

/* Whether the calling thread has something to do; under the mutex. */
typedef int (*batch_predicate)(const batch* b);

/* One slice of waiting, GIL released, unless or until `due` holds, then the
 * signal handlers: -1 with the exception (KeyboardInterrupt, say) set if one
 * raised. */
static int wait_slice(batch* b, batch_predicate due) {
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

static int batch_check_status(batch* b) {
  if (b->status != FILECODE_OK) {
    PyErr_Format(PyExc_RuntimeError, "the batch ended with %s", filecode_strerror(b->status));
    return -1;
  }
  return 0;
}

/* The outcome of a slot as Python sees it: the code (str) or the OSError. */
static PyObject* slot_outcome(const slot* s) {
  if (s->error == FILECODE_OK) {
    return PyUnicode_FromString(s->code);
  }
  return file_error(s->error, s->cause, s->original);
}

/* file_codes(paths, kind, threads, progress, sizes) */
static PyObject* py_file_codes(PyObject* module, PyObject* args) {
  (void)module;
  PyObject *paths, *threads_object, *progress;
  int kind, sizes;
  unsigned threads;
  if (!PyArg_ParseTuple(args, "OiOOp:file_codes", &paths, &kind, &threads_object, &progress,
                        &sizes) ||
      check_kind(kind) < 0 || threads_from(threads_object, &threads) < 0) {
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
  if (batch_init(&b, kind, threads, 1, count) < 0) {
    Py_DECREF(list);
    return NULL;
  }
  for (size_t i = 0; i < count; ++i) {
    slot* s = &b.slots[i];
    s->original = PyList_GetItem(list, (Py_ssize_t)i);
    Py_INCREF(s->original);
    if (os_path_from(s->original, &s->os) < 0) {
      goto done;
    }
  }
  Py_CLEAR(list);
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
        PyObject* answer = PyObject_CallFunction(progress, "nK", (Py_ssize_t)files,
                                                 (unsigned long long)bytes);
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
    PyObject* outcome = slot_outcome(s);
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
  return result;
}

/* --- Stream: the results of a lazy iterable of paths, as they come ------------ */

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
  static char* keywords[] = {"paths", "kind", "threads", "ordered", "window", NULL};
  PyObject *paths, *threads_object;
  int kind, ordered;
  Py_ssize_t window;
  unsigned threads;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OiOpn:Stream", keywords, &paths, &kind,
                                   &threads_object, &ordered, &window) ||
      check_kind(kind) < 0 || threads_from(threads_object, &threads) < 0) {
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
  self->busy = 0;
  return (PyObject*)self;
}

static void stream_close_batch(StreamObject* self) {
  if (self->ready) {
    batch_free(&self->b);
    self->ready = 0;
  }
  self->done = 1;
  Py_CLEAR(self->paths);
}

static int stream_traverse(PyObject* self, visitproc visit, void* arg) {
  StreamObject* s = (StreamObject*)self;
  Py_VISIT(s->paths);
  if (s->ready) {
    for (size_t i = 0; i < s->b.window; ++i) {
      Py_VISIT(s->b.slots[i].original);
    }
  }
  Py_VISIT(Py_TYPE(self));
  return 0;
}

static int stream_clear(PyObject* self) {
  stream_close_batch((StreamObject*)self);
  return 0;
}

static void stream_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  stream_close_batch((StreamObject*)self);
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

/* The index of a result ready to hand back, or (size_t)-1; under the mutex.
 * Unordered, it is taken off the queue of those that ended. */
static size_t stream_ready(batch* b, int pop) {
  if (b->ordered) {
    return b->low < b->pushed && slot_of(b, b->low)->taken ? b->low : (size_t)-1;
  }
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
      PyObject* outcome = slot_outcome(s);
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
    stream_close_batch(self);
  }
  return pair;
}

static int stream_close_now(StreamObject* self) {
  if (self->busy) {
    PyErr_SetString(PyExc_ValueError, "the file codes are being read by another thread");
    return -1;
  }
  stream_close_batch(self);
  return 0;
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

static PyType_Slot stream_slots[] = {
    {Py_tp_new, stream_new},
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

static PyType_Spec stream_spec = {"filecode.FileCodes", sizeof(StreamObject), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, stream_slots};

/* --- The module ----------------------------------------------------------------- */

static PyMethodDef module_methods[] = {
    {"file_code", py_file_code, METH_VARARGS, "file_code(path, kind, /)\n--\n\n"},
    {"file_codes", py_file_codes, METH_VARARGS,
     "file_codes(paths, kind, threads, progress, sizes, /)\n--\n\n"},
    {"crc64_combine", py_crc64_combine, METH_VARARGS,
     "crc64_combine(crc_a, crc_b, size_b, /)\n--\n\n"
     "The CRC-64 of A followed by B, from the CRC of A, the CRC of B and B's length\n"
     "in bytes, so that pieces of one stream may be done apart and combined in\n"
     "order. It takes time logarithmic in size_b."},
    {"sha1_many", py_sha1_many, METH_O,
     "sha1_many(buffers, /)\n--\n\n"
     "The SHA-1 digests (20 bytes each) of many bytes-like objects, in one call\n"
     "with the GIL released: up to 16 are hashed side by side where the CPU can\n"
     "(AVX-512), several times faster than one at a time for small buffers."},
    {"variant", py_variant, METH_O, "variant(kind, /)\n--\n\n"},
    {"library_version", py_library_version, METH_NOARGS,
     "library_version()\n--\n\nThe version of the libfilecode in use, as \"1.3.0\"."},
    {NULL, NULL, 0, NULL}};

/* Multi-phase initialisation, as CPython's own modules: each interpreter that
 * imports the module makes its own types. */
static int add_type(PyObject* module, PyType_Spec* layout) {
  PyObject* type = PyType_FromModuleAndSpec(module, layout, NULL);
  if (type == NULL) {
    return -1;
  }
  const int status = PyModule_AddType(module, (PyTypeObject*)type);
  Py_DECREF(type);
  return status;
}

static int module_exec(PyObject* module) {
  if (hash_add_types(module, PyModule_GetState(module)) < 0 ||
      add_type(module, &stream_spec) < 0 ||
      PyModule_AddIntConstant(module, "SHA1", FILECODE_SHA1) < 0 ||
      PyModule_AddIntConstant(module, "CRC64", FILECODE_CRC64) < 0 ||
      PyModule_AddStringConstant(module, "__version__", FILECODE_PY_VERSION) < 0 ||
      PyModule_AddStringConstant(module, "header_version", FILECODE_VERSION_STRING) < 0) {
    return -1;
  }
  return 0;
}

static int module_traverse(PyObject* module, visitproc visit, void* arg) {
  module_state* state = PyModule_GetState(module);
  for (size_t i = 0; i < HASH_KINDS; ++i) {
    Py_VISIT(state->hash_types[i]);
  }
  return 0;
}

static int module_clear(PyObject* module) {
  module_state* state = PyModule_GetState(module);
  for (size_t i = 0; i < HASH_KINDS; ++i) {
    Py_CLEAR(state->hash_types[i]);
  }
  return 0;
}

static void module_free(void* module) { module_clear(module); }

static PyModuleDef_Slot module_slots[] = {{Py_mod_exec, module_exec}, {0, NULL}};

static struct PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "filecode._filecode",
    "The C part of filecode; use the filecode package, which documents it.",
    sizeof(module_state), module_methods, module_slots, module_traverse, module_clear,
    module_free};

PyMODINIT_FUNC PyInit__filecode(void) { return PyModuleDef_Init(&module_definition); }
