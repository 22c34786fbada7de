/* filecode._filecode: the hash objects, filecode.sha1 and filecode.crc64, and
 * the functions over bytes in memory, sha1_many and crc64_combine. */
#include <stddef.h>
#include <stdint.h>

#include "_filecode.h"

/* As hashlib: below this many bytes, releasing and taking the GIL back costs
 * more than the hashing. */
#define HASH_GIL_MINSIZE 2048

/* --- Bytes-like objects ------------------------------------------------------- */

static int get_bytes(PyObject* object, Py_buffer* view) {
  /* A str is turned away with the same message hashlib gives, before any buffer is asked for;
     other objects go to the buffer protocol, which raises TypeError for anything without one. */
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "Strings must be encoded before hashing");
    return -1;
  }
  /* PyBUF_SIMPLE asks for one contiguous run of bytes. On success the caller owns the view and
     must PyBuffer_Release it once the bytes are no longer read. */
  return PyObject_GetBuffer(object, view, PyBUF_SIMPLE);
}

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
  /* An object's kind decides which member is live. sha1 objects use this member and crc64 objects
     use the next. */
  filecode_sha1_state sha1;
  uint64_t crc64;
} hash_state;

/* The longest digest of any kind. */
#define HASH_DIGEST_MAX FILECODE_SHA1_SIZE

/* Each entry in hash_kinds fills one of these. The shared methods reach the algorithm only through
   these function pointers and sizes. */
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

/* kind is set once, when the object is made, and never changes. state lives inside the object, so
   a copy of the object is a plain struct copy. */
typedef struct {
  PyObject_HEAD
  const hash_kind* kind;
  /* Stays NULL until the first update of HASH_GIL_MINSIZE bytes or more. Until then every update
     has run with the GIL held, so there is nothing to exclude. */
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

/* Starts at 0, the value the crc64 type documents for no bytes. */
static void crc64_init(hash_state* state) { state->crc64 = 0; }

/* The running CRC is passed back in as the start of the next call. Each update therefore extends
   the same value rather than starting over. */
static void crc64_update(hash_state* state, const void* data, size_t size) {
  state->crc64 = filecode_crc64(state->crc64, data, size);
}

/* A CRC's digest is its 8 bytes, most significant first. */
static void crc64_digest(hash_state* state, unsigned char* digest) {
  /* Fills the bytes from the last one back. For example, 0x995DC9BBDF1939FA gives FA to digest[7]
     first and ends with 99 in digest[0]. */
  uint64_t value = state->crc64;
  for (int i = 7; i >= 0; --i) {
    digest[i] = (unsigned char)(value & 0xFF);
    value >>= 8;
  }
}

/* The inverse of crc64_digest: it shifts the 8 bytes back in, most significant first, so a digest
   turns back into the CRC it came from. */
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
  /* First tries the lock without waiting. If a large update on another thread holds it, this waits
     with the GIL released, so other Python threads keep running meanwhile. A NULL lock is skipped,
     as no large update has run yet. */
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

/* Runs with the GIL held, so two threads cannot both see NULL and make two locks. */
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

static int hash_feed(HashObject* self, PyObject* data) {
  Py_buffer view;
  if (get_bytes(data, &view) < 0) {
    return -1;
  }
  /* A buffer of 2048 bytes or more is hashed with the GIL released. A buffer of 100 bytes keeps
     the GIL. The lock must exist before the GIL is let go, so that other threads find it. */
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
    /* Even a small update takes the lock if there is one. A large update on another thread may be
       halfway through the state with the GIL released. */
    enter(self->lock);
    self->kind->update(&self->state, view.buf, (size_t)view.len);
    leave(self->lock);
  }
  /* Released only after the update, since view.buf points into the caller's object. */
  PyBuffer_Release(&view);
  return 0;
}

/* The state is copied under the lock and finished outside it. kind->digest may spend the copy, but
   the object's own state stays unfinished, so updates can go on after digest(). */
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
  /* Sized for the longest kind. Only the kind's digest_size bytes are filled and returned. */
  unsigned char digest[HASH_DIGEST_MAX];
  hash_digest_of((HashObject*)self, digest);
  return PyBytes_FromStringAndSize((const char*)digest, ((HashObject*)self)->kind->digest_size);
}

static const char hex_lower[] = "0123456789abcdef";

static PyObject* hash_hexdigest(PyObject* self, PyObject* unused) {
  (void)unused;
  unsigned char digest[HASH_DIGEST_MAX];
  /* Not NUL-terminated; the length goes to PyUnicode_FromStringAndSize. A byte 0xA7 becomes 'a'
     then '7'. */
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
  /* The copy starts with no lock and makes its own on its first large update, so the two objects
     never wait on each other. */
  copy->kind = from->kind;
  copy->lock = NULL;
  /* The source's lock keeps a large update on another thread from being copied half-done. */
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

/* Goes through the digest bytes and back, giving the running CRC as an unsigned int, 0 when no
   bytes were added. */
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

/* Each entry has a NULL setter, so these attributes can be read but not assigned. */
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
    {.name = "sha1",
     .type_name = "filecode.sha1",
     .digest_size = FILECODE_SHA1_SIZE,
     .block_size = 64,
     .init = sha1_init,
     .update = sha1_update,
     .digest = sha1_digest,
     .code = sha1_code,
     .doc = "sha1(data=b'', *, usedforsecurity=True)\n--\n\n"
            "A SHA-1 hash object, as hashlib.sha1's, on the library's SHA-1 (the SHA\n"
            "instructions or AVX-512 where the CPU has them). data, any bytes-like object,\n"
            "is added first. usedforsecurity is taken for hashlib's sake and changes\n"
            "nothing. code() gives the digest as the filecode tool prints it.",
     .methods = sha1_methods,
     .getset = sha1_getset},
    {.name = "crc64",
     .type_name = "filecode.crc64",
     .digest_size = 8,
     .block_size = 1,
     .init = crc64_init,
     .update = crc64_update,
     .digest = crc64_digest,
     .code = crc64_code,
     .doc = "crc64(data=b'', *, usedforsecurity=True)\n--\n\n"
            "A CRC-64/XZ in hashlib's shape (ECMA-182 polynomial, reflected, preset and\n"
            "final inversion all ones): the check value, of b'123456789', is\n"
            "0x995DC9BBDF1939FA. value is the CRC as an int; code() gives it as the\n"
            "filecode tool prints it, in decimal; digest() is its 8 bytes, most\n"
            "significant first. usedforsecurity is taken for hashlib's sake; a CRC is\n"
            "no protection against anyone who means to change the data.",
     .methods = crc64_methods,
     .getset = crc64_getset},
};

/* The kind whose type this is, from the module's state. */
static const hash_kind* kind_of(PyTypeObject* type) {
  /* Finds the kind by matching the type against the state's hash_types by identity. Index i gives
     hash_kinds[i], so the two must stay in the same order. If the module state is gone, any error
     it set is kept; otherwise RuntimeError is raised. */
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
  /* data may be passed by position or keyword. usedforsecurity is keyword-only and read for its
     truth, but nothing uses it afterwards. */
  static char* keywords[] = {"data", "usedforsecurity", NULL};
  char format[32];
  /* The format names the kind, so argument errors say which constructor failed, for example
     "|O$p:crc64". */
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
  /* The state must be initialised before data is fed. On a failed feed, Py_DECREF goes through
     hash_dealloc, which handles a lock that is NULL or one hash_feed made. */
  kind->init(&self->state);
  if (data != NULL && hash_feed(self, data) < 0) {
    Py_DECREF(self);
    return NULL;
  }
  return (PyObject*)self;
}

static void hash_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  /* A lock exists only if a large update or a copy's own update made one. */
  if (((HashObject*)self)->lock != NULL) {
    PyThread_free_lock(((HashObject*)self)->lock);
  }
  freefunc free_object = (freefunc)PyType_GetSlot(type, Py_tp_free);
  free_object(self);
  /* Instances of a heap type hold a reference to their type, dropped last, once the memory is
     freed. */
  Py_DECREF(type);
}

/* Makes the type of each kind, in the module and its state. */
int hash_add_types(PyObject* module, module_state* state) {
  for (size_t i = 0; i < HASH_KINDS; ++i) {
    const hash_kind* kind = &hash_kinds[i];
    PyType_Slot slots[] = {
        {Py_tp_new, hash_new},        {Py_tp_dealloc, hash_dealloc}, {Py_tp_methods, kind->methods},
        {Py_tp_getset, kind->getset}, {Py_tp_doc, (void*)kind->doc}, {0, NULL},
    };
    PyType_Spec layout = {.name = kind->type_name,
                          .basicsize = (int)sizeof(HashObject),
                          .flags = Py_TPFLAGS_DEFAULT,
                          .slots = slots};
    /* Tying the type to the module is what lets kind_of reach the module state through
       PyType_GetModuleState. Any failure returns -1 with the exception set. */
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
  /* PyLong_AsUnsignedLongLong raises OverflowError for negatives or values above 2**64-1, and
     TypeError for non-ints. Because 2**64-1 is also its error return, only PyErr_Occurred tells a
     real value from a failure. */
  const unsigned long long v = PyLong_AsUnsignedLongLong(object);
  if (v == (unsigned long long)-1 && PyErr_Occurred()) {
    return -1;
  }
  *value = (uint64_t)v;
  return 0;
}

PyObject* py_crc64_combine(PyObject* module, PyObject* args) {
  (void)module;
  PyObject *a, *b, *size;
  uint64_t crc_a, crc_b, size_b;
  /* Each of the three must be a non-negative int below 2**64; the first failing one raises. */
  if (!PyArg_ParseTuple(args, "OOO:crc64_combine", &a, &b, &size) || u64_from(a, &crc_a) < 0 ||
      u64_from(b, &crc_b) < 0 || u64_from(size, &size_b) < 0) {
    return NULL;
  }
  return PyLong_FromUnsignedLongLong(filecode_crc64_combine(crc_a, crc_b, size_b));
}

PyObject* py_sha1_many(PyObject* module, PyObject* buffers) {
  (void)module;
  /* Any iterable is accepted. The list fixes the items and holds references to them while their
     buffers are in use. */
  PyObject* list = PySequence_List(buffers);
  if (list == NULL) {
    return NULL;
  }
  const Py_ssize_t count = PyList_Size(list);
  Py_buffer* views = PyMem_Calloc((size_t)count + 1, sizeof *views);
  const void** data = PyMem_Calloc((size_t)count + 1, sizeof *data);
  size_t* sizes = PyMem_Calloc((size_t)count + 1, sizeof *sizes);
  unsigned char(*digests)[FILECODE_SHA1_SIZE] = PyMem_Calloc((size_t)count + 1, sizeof *digests);
  PyObject* result = NULL;
  /* Counts the views actually obtained, so the cleanup releases exactly those. */
  Py_ssize_t held = 0;
  size_t total = 0;
  if (views == NULL || data == NULL || sizes == NULL || digests == NULL) {
    PyErr_NoMemory();
    goto done;
  }
  /* If an item is not bytes-like, the loop stops there with held at its index, and the earlier
     views are released at done. */
  for (; held < count; ++held) {
    if (get_bytes(PyList_GetItem(list, held), &views[held]) < 0) {
      goto done;
    }
    data[held] = views[held].buf;
    sizes[held] = (size_t)views[held].len;
    total += sizes[held];
  }
  /* The decision uses the total size, not each buffer's. Three 1000-byte buffers total 3000, so
     the GIL is released although each is under 2048. */
  if (total >= HASH_GIL_MINSIZE) {
    Py_BEGIN_ALLOW_THREADS
    filecode_sha1_many((size_t)count, data, sizes, digests);
    Py_END_ALLOW_THREADS
  } else {
    filecode_sha1_many((size_t)count, data, sizes, digests);
  }
  /* If PyList_New fails, result is NULL, the loop does not run, and the MemoryError it set is
     returned. */
  result = PyList_New(count);
  for (Py_ssize_t i = 0; result != NULL && i < count; ++i) {
    PyObject* digest = PyBytes_FromStringAndSize((const char*)digests[i], FILECODE_SHA1_SIZE);
    if (digest == NULL) {
      Py_CLEAR(result);
      break;
    }
    /* PyList_SetItem takes over the reference to digest, so no decref follows. */
    PyList_SetItem(result, i, digest);
  }
/* Every path ends here. result is NULL on any failure, with the exception set. */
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
