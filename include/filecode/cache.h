/* libfilecode-cache: a cache of codes across runs, for libfilecode's
 * streamed batch.
 *
 * Users check the same trees again and again. With a cache, a file that did
 * not change since a run read it costs a metadata read: the batch asks the
 * cache before it reads a regular file, with the file's identity, size and
 * times, and uses the code kept for it when every one of them is the same;
 * it tells the cache each code it read from a file that did not change
 * while read. The cache is one SQLite database file, which several runs may
 * use at once; a run killed at any point leaves it usable.
 *
 * The interface is C99 and usable from C++. Every function is thread-safe,
 * never prints, exits or throws. No pointer parameter may be NULL, except
 * where a function says so. The manual page is filecode_cache in section 3.
 */
#ifndef FILECODE_CACHE_H
#define FILECODE_CACHE_H

#include <filecode/filecode.h>

/* Programs that link the Windows DLL define FILECODE_CACHE_DLL (the CMake
 * target filecode::cache does). */
#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(FILECODE_CACHE_DLL)
#define FILECODE_CACHE_API __declspec(dllimport)
#else
#define FILECODE_CACHE_API
#endif
#elif defined(__GNUC__)
#define FILECODE_CACHE_API __attribute__((visibility("default")))
#else
#define FILECODE_CACHE_API
#endif

#if defined(__cplusplus)
extern "C" {
#endif

/* The version of this header; filecode_cache_version() gives the library's. */
#define FILECODE_CACHE_VERSION_MAJOR 1
#define FILECODE_CACHE_VERSION_MINOR 0
#define FILECODE_CACHE_VERSION_PATCH 0

/* An open cache file. */
typedef struct filecode_cache filecode_cache;

/* What the functions return. */
#define FILECODE_CACHE_OK 0
#define FILECODE_CACHE_E_FOREIGN (-1) /* the file is not a cache of codes: left as it is */
#define FILECODE_CACHE_E_NEWER (-2)   /* made by a newer version: left as it is */
#define FILECODE_CACHE_E_REMOTE                                 \
  (-3) /* on a network or FUSE file system, where its locks and \
          shared memory cannot be trusted */
#define FILECODE_CACHE_E_ACCESS                                                               \
  (-4)                                /* cannot be created, opened or written (permissions, a \
                                         read-only folder or file system) */
#define FILECODE_CACHE_E_FULL (-5)    /* the disk is full */
#define FILECODE_CACHE_E_CORRUPT (-6) /* the database is damaged */
#define FILECODE_CACHE_E_BUSY (-7)    /* another run held it longer than the wait */
#define FILECODE_CACHE_E_NOMEM (-8)   /* memory ran out */
#define FILECODE_CACHE_E_OTHER (-9)   /* anything else SQLite or the system refused */

/* For filecode_cache_store's flags: no lookups, every file read and its
 * entry written again. */
#define FILECODE_CACHE_REFRESH 1u

/* Opens the cache file at path, creating it, and the folders missing on the
 * way, if there is none. Returns FILECODE_CACHE_OK with *cache set, or an
 * error with *cache NULL and, unless why is NULL, a sentence for the user in
 * why (at most why_size bytes, NUL-terminated). On Windows path is UTF-8;
 * filecode_cache_open_w takes UTF-16. */
FILECODE_CACHE_API int filecode_cache_open(const char* path, filecode_cache** cache, char* why,
                                           size_t why_size) FILECODE_NOEXCEPT;
#if defined(_WIN32)
FILECODE_CACHE_API int filecode_cache_open_w(const wchar_t* path, filecode_cache** cache, char* why,
                                             size_t why_size) FILECODE_NOEXCEPT;
#endif

/* The store for a streamed batch's options (filecode_stream_options.store),
 * valid until the cache is closed. Relative paths are taken against the
 * working directory at the time of this call. cache may be NULL (an open
 * that failed): a store with no hooks, which reads every file. flags: 0 or
 * FILECODE_CACHE_REFRESH. The _w form is for the batch's _w calls, whose
 * paths are wchar_t. */
FILECODE_CACHE_API filecode_code_store filecode_cache_store(filecode_cache* cache,
                                                            unsigned flags) FILECODE_NOEXCEPT;
#if defined(_WIN32)
FILECODE_CACHE_API filecode_code_store filecode_cache_store_w(filecode_cache* cache,
                                                              unsigned flags) FILECODE_NOEXCEPT;
#endif

/* Drops the entries of files that no longer exist (a stat of the path says
 * ENOENT or ENOTDIR; on Windows ERROR_FILE_NOT_FOUND or
 * ERROR_PATH_NOT_FOUND); *dropped, unless dropped is NULL, is their count.
 * Writes what is still pending first. */
FILECODE_CACHE_API int filecode_cache_prune(filecode_cache* cache, uint64_t* dropped, char* why,
                                            size_t why_size) FILECODE_NOEXCEPT;

/* The first problem since open that cost entries (a write refused, the disk
 * full, the wait for another run's lock ran out, a damaged database), with
 * its sentence in why; FILECODE_CACHE_OK if none. The codes the batch gave
 * are right either way. */
FILECODE_CACHE_API int filecode_cache_problem(filecode_cache* cache, char* why,
                                              size_t why_size) FILECODE_NOEXCEPT;

/* Writes the codes kept so far that are still pending (stores are written
 * in batches of many, at the latest a second after they came, and at
 * close), so that lookups from now on, this process's and other runs',
 * see them: for a program that runs batch after batch on one open cache.
 * A cache that was empty when opened looks up only the paths stored
 * through it, and sees other runs' entries from its first flush on.
 * Returns what filecode_cache_problem would. */
FILECODE_CACHE_API int filecode_cache_flush(filecode_cache* cache, char* why,
                                            size_t why_size) FILECODE_NOEXCEPT;

/* Writes what is still pending, closes and frees the cache; returns what
 * the writes met, as filecode_cache_problem. cache may be NULL. */
FILECODE_CACHE_API int filecode_cache_close(filecode_cache* cache, char* why,
                                            size_t why_size) FILECODE_NOEXCEPT;

/* A short English text for a value these functions return; unknown values
 * get one too. Never NULL. */
FILECODE_CACHE_API const char* filecode_cache_strerror(int error) FILECODE_NOEXCEPT;

/* MAJOR * 10000 + MINOR * 100 + PATCH of the library as built. */
FILECODE_CACHE_API unsigned filecode_cache_version(void) FILECODE_NOEXCEPT;

#if defined(__cplusplus)
}
#endif

#endif /* FILECODE_CACHE_H */
