/* filecode._filecode: one file's code (file_code), and what every call that
 * reads files shares: paths as the OS takes them and the OSError of a file
 * that gave no code. */
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "_filecode.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#endif

/* --- Paths as the OS takes them ------------------------------------------------ */

int os_path_from(PyObject* object, os_path* out) {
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

void os_path_clear(os_path* p) {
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
PyObject* file_error(PyObject* module, int error, int cause, PyObject* filename) {
  if (error == FILECODE_E_CHANGED) {
    /* EAGAIN: read again, and it may well give a code. */
    const module_state* state = PyModule_GetState(module);
    return PyObject_CallFunction(state->file_changed_error, "isO", EAGAIN,
                                 filecode_strerror(error), filename);
  }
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

static int raise_file_error(PyObject* module, int error, int cause, PyObject* filename) {
  PyObject* exception = file_error(module, error, cause, filename);
  if (exception != NULL) {
    PyErr_SetObject((PyObject*)Py_TYPE(exception), exception);
    Py_DECREF(exception);
  }
  return -1;
}

/* --- One file ------------------------------------------------------------------ */

PyObject* py_file_code(PyObject* module, PyObject* args) {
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
    error = handle == -1 ? FILECODE_E_READ : filecode_handle_code(kind, (void*)handle, code);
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
    raise_file_error(module, error, error == FILECODE_E_PATH ? 0 : cause, path);
    return NULL;
  }
  return PyUnicode_FromString(code);
}
