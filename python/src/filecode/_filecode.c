/* filecode._filecode: libfilecode for CPython, on the limited API (one build
 * serves every CPython from the version in Py_LIMITED_API on, which setup.py
 * sets).
 *
 * What touches files, or more than HASH_GIL_MINSIZE bytes, runs with the GIL
 * released. A batch of files runs on a thread of its own while the calling
 * thread waits in short slices, so that it can run Python's signal handlers
 * (Ctrl-C), call the progress callable and stop the batch; the library's
 * callbacks (next, take) never touch a Python object, only the batch's
 * slots, under its mutex.
 *
 * One job a file: this one is the module (its functions, state and
 * initialisation, and the little every part uses); hashes.c the hash objects
 * and the other functions over bytes in memory; files.c one file, and the
 * paths and errors of every call that reads files; batch.c the batch
 * (batch.h) and file_codes over it; stream.c the stream over it; cache.c
 * the cache of codes and a batch's use of it. _filecode.h is what they
 * share. */
#include "_filecode.h"

#ifndef FILECODE_PY_VERSION
#error "setup.py defines FILECODE_PY_VERSION, the package's version"
#endif

/* --- What every part uses ------------------------------------------------------ */

int check_kind(int kind) {
  if (kind != FILECODE_SHA1 && kind != FILECODE_CRC64) {
    PyErr_Format(PyExc_ValueError, "unknown kind of code: %d", kind);
    return -1;
  }
  return 0;
}

PyObject* new_object(PyObject* type) {
  allocfunc alloc = (allocfunc)PyType_GetSlot((PyTypeObject*)type, Py_tp_alloc);
  return alloc((PyTypeObject*)type, 0);
}

/* --- The module ----------------------------------------------------------------- */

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

static PyMethodDef module_methods[] = {
    {"file_code", py_file_code, METH_VARARGS, "file_code(path, kind, /)\n--\n\n"},
    {"file_codes", py_file_codes, METH_VARARGS,
     "file_codes(paths, kind, threads, progress, sizes, check_changes, cache=None, io=-1, /)\n--\n\n"},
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
  module_state* state = PyModule_GetState(module);
  state->file_changed_error = PyErr_NewExceptionWithDoc(
      "filecode.FileChangedError",
      "A file that changed while it was read: its identity, size or times differ\n"
      "between the first read and the last, so what was read may be no version\n"
      "the file ever had. errno is EAGAIN: read again, and it may well give a code.",
      PyExc_OSError, NULL);
  if (state->file_changed_error == NULL ||
      PyModule_AddObjectRef(module, "FileChangedError", state->file_changed_error) < 0) {
    return -1;
  }
  state->cache_warning = PyErr_NewExceptionWithDoc(
      "filecode.CacheWarning",
      "What went wrong with a cache of codes (filecode.Cache, cache=): a file that is\n"
      "not a cache, a newer one, a folder that cannot be written, a full disk, a\n"
      "network file system, a damaged database, codes that could not be kept. The\n"
      "batch goes on without the cache: its codes and errors are the same.",
      PyExc_UserWarning, NULL);
  if (state->cache_warning == NULL ||
      PyModule_AddObjectRef(module, "CacheWarning", state->cache_warning) < 0) {
    return -1;
  }
  state->cache_type = PyType_FromModuleAndSpec(module, &cache_spec, NULL);
  if (state->cache_type == NULL || PyModule_AddObjectRef(module, "Cache", state->cache_type) < 0) {
    return -1;
  }
  if (hash_add_types(module, state) < 0 || add_type(module, &stream_spec) < 0 ||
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
  Py_VISIT(state->file_changed_error);
  Py_VISIT(state->cache_type);
  Py_VISIT(state->cache_warning);
  return 0;
}

static int module_clear(PyObject* module) {
  module_state* state = PyModule_GetState(module);
  for (size_t i = 0; i < HASH_KINDS; ++i) {
    Py_CLEAR(state->hash_types[i]);
  }
  Py_CLEAR(state->file_changed_error);
  Py_CLEAR(state->cache_type);
  Py_CLEAR(state->cache_warning);
  return 0;
}

static void module_free(void* module) { module_clear(module); }

static PyModuleDef_Slot module_slots[] = {{Py_mod_exec, module_exec}, {0, NULL}};

static struct PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    .m_name = "filecode._filecode",
    .m_doc = "The C part of filecode; use the filecode package, which documents it.",
    .m_size = sizeof(module_state),
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = module_traverse,
    .m_clear = module_clear,
    .m_free = module_free,
};

PyMODINIT_FUNC PyInit__filecode(void) { return PyModuleDef_Init(&module_definition); }
