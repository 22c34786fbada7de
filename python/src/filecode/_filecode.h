/* What the parts of filecode._filecode share (_filecode.c says which part is
 * which). Private to the extension, which exports none of these names
 * (setup.py builds it so). */
#ifndef FILECODE_PY_FILECODE_H
#define FILECODE_PY_FILECODE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <filecode/cache.h>
#include <filecode/filecode.h>

#if FILECODE_VERSION_MAJOR != 1 || FILECODE_VERSION_MINOR < 5
#error "filecode for Python needs libfilecode 1.5 or later (the streamed batch's store of codes)"
#endif
#if FILECODE_CACHE_VERSION_MAJOR != 1
#error "filecode for Python needs libfilecode-cache 1"
#endif

/* Bytes-like objects are read in place through the buffer protocol, which
 * the limited API has from 3.11 on. */
#if defined(Py_LIMITED_API) && Py_LIMITED_API + 0 < 0x030B0000
#error "filecode for Python needs the limited API of 3.11 or later (the buffer protocol)"
#endif

/* --- The module's state ------------------------------------------------------
 * As CPython's own modules keep theirs (multi-phase initialisation): the
 * hash types, one a kind, in which a hash object's constructor finds its
 * kind, the error of a file that changed while it was read, which the
 * batches raise, and the cache's type and warning, which a batch given a
 * cache checks and warns with. filecode.FileCodes is not there, as no code
 * looks it up: the module's attribute holds it. */

enum { HASH_KINDS = 2 };

typedef struct {
  PyObject* hash_types[HASH_KINDS];
  PyObject* file_changed_error;
  PyObject* cache_type;
  PyObject* cache_warning;
} module_state;

/* --- Paths as the OS takes them ------------------------------------------------
 * POSIX: bytes, os.fsencode's (so names that are not valid UTF-8 work);
 * Windows: UTF-16. */
#if defined(_WIN32)
typedef wchar_t fc_char;
typedef filecode_result_w fc_result;
typedef filecode_outcome_w fc_outcome;
#define fc_stream filecode_file_codes_stream_opts_w
#define fc_cache_open filecode_cache_open_w
#define fc_cache_store filecode_cache_store_w
#else
typedef char fc_char;
typedef filecode_result fc_result;
typedef filecode_outcome fc_outcome;
#define fc_stream filecode_file_codes_stream_opts
#define fc_cache_open filecode_cache_open
#define fc_cache_store filecode_cache_store
#endif

/* The path as the OS takes it, for the library: *owner keeps it alive (bytes
 * on POSIX; on Windows *wide is the PyMem copy to free). str, bytes and
 * os.PathLike, as os.open takes them; a NUL inside is a ValueError. */
typedef struct {
  PyObject* owner;
  fc_char* wide;
  const fc_char* path;
} os_path;

int os_path_from(PyObject* object, os_path* out);
void os_path_clear(os_path* p);

/* The OSError for a file that gave no code, as os.open would raise it; for
 * one that changed while it was read, the module's FileChangedError. */
PyObject* file_error(PyObject* module, int error, int cause, PyObject* filename);

/* A ValueError unless kind is FILECODE_SHA1 or FILECODE_CRC64. */
int check_kind(int kind);

/* A new object of a heap type that has no constructor's arguments to see. */
PyObject* new_object(PyObject* type);

/* --- The parts ---------------------------------------------------------------- */

/* hashes.c: the types filecode.sha1 and filecode.crc64, into the module and
 * its state; sha1_many and crc64_combine. */
int hash_add_types(PyObject* module, module_state* state);
PyObject* py_sha1_many(PyObject* module, PyObject* buffers);
PyObject* py_crc64_combine(PyObject* module, PyObject* args);

/* files.c: file_code. */
PyObject* py_file_code(PyObject* module, PyObject* args);

/* batch.c: file_codes. */
PyObject* py_file_codes(PyObject* module, PyObject* args);

/* stream.c: filecode.FileCodes, iter_file_codes's iterator. */
extern PyType_Spec stream_spec;

/* cache.c: filecode.Cache, the cache of codes (libfilecode-cache). What a
 * batch does with one is in batch.h. */
extern PyType_Spec cache_spec;

#endif
