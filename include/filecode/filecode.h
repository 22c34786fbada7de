/* libfilecode: the codes of files, and the digests behind them.
 *
 * The same code as the filecode tool, for programs that want codes in-process
 * instead of starting the tool once per file: the SHA-1 digest (40 upper-case
 * hexadecimal digits) or the CRC-64/XZ (an unsigned decimal number) of a whole
 * file, and both digests over bytes in memory, on the fastest instructions the
 * CPU offers.
 *
 * The interface is C99 and usable from C++. Every function is thread-safe and
 * reentrant, keeps no state but the choice of instructions (made on first
 * use), and never prints, exits, throws, or changes anything process-wide.
 * No pointer parameter may be NULL, except where a function says so.
 *
 * errno (and on Windows the thread's last error, GetLastError()): after
 * FILECODE_E_OPEN or FILECODE_E_READ from a file-code function it holds the
 * system's cause (ENOENT, EACCES, EISDIR, ... ; ERROR_FILE_NOT_FOUND, ...),
 * after FILECODE_E_NOMEM it is ENOMEM. On success, and from every other
 * function, it is left as it was.
 *
 * The library needs nothing of the C++ runtime: C programs link it, shared or
 * static, with the C compiler and the C library alone. See libfilecode(3).
 */
#ifndef FILECODE_FILECODE_H
#define FILECODE_FILECODE_H

#include <stddef.h>
#include <stdint.h>
#if defined(_WIN32)
#include <wchar.h>
#endif

/* The version of this header; filecode_version() gives the library's. The
 * build reads it from here, so this is the one place it is written. */
#define FILECODE_VERSION_MAJOR 1
#define FILECODE_VERSION_MINOR 5
#define FILECODE_VERSION_PATCH 0
/* "MAJOR.MINOR.PATCH", made from the three above. */
/* clang-format off */
#define FILECODE_VERSION_STRING                                                 \
  FILECODE_VERSION_TEXT_(FILECODE_VERSION_MAJOR) "."                            \
  FILECODE_VERSION_TEXT_(FILECODE_VERSION_MINOR) "."                            \
  FILECODE_VERSION_TEXT_(FILECODE_VERSION_PATCH)
/* clang-format on */
#define FILECODE_VERSION_TEXT_(number) FILECODE_VERSION_DIGITS_(number)
#define FILECODE_VERSION_DIGITS_(number) #number

/* Programs that link the Windows DLL define FILECODE_DLL (the CMake target
 * filecode::filecode does), so that calls go straight through the import
 * table; without it they go through the import library's stubs, which works
 * too. Elsewhere only these names are visible outside the library. */
#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(FILECODE_DLL)
#define FILECODE_API __declspec(dllimport)
#else
#define FILECODE_API
#endif
#elif defined(__GNUC__)
#define FILECODE_API __attribute__((visibility("default")))
#else
#define FILECODE_API
#endif

#if defined(__cplusplus) && __cplusplus >= 201103L
#define FILECODE_NOEXCEPT noexcept
#else
#define FILECODE_NOEXCEPT
#endif

#if defined(__cplusplus)
extern "C" {
#endif

/* The kinds of code. */
enum { FILECODE_SHA1 = 1, FILECODE_CRC64 = 2 };

/* What filecode_file_code returns. */
#define FILECODE_OK 0
#define FILECODE_E_KIND (-1)  /* kind is neither; no file is opened */
#define FILECODE_E_PATH (-2)  /* path is NULL or empty */
#define FILECODE_E_OPEN (-3)  /* the file cannot be opened */
#define FILECODE_E_READ (-4)  /* a read failed before the end (a directory on Linux) */
#define FILECODE_E_NOMEM (-5) /* memory ran out */
#define FILECODE_E_STOPPED (-6) /* a streamed batch's take callback asked it to stop */
#define FILECODE_E_OPTIONS (-7) /* a streamed batch's options ask for what this library
                                   does not know (since 1.4) */
#define FILECODE_E_CHANGED (-8) /* the file changed while it was read: no code (since 1.5) */

/* Room for any code: 40 hex digits, or up to 20 decimal ones, and the NUL. */
#define FILECODE_CODE_SIZE 41

/* The bytes of a SHA-1 digest. */
#define FILECODE_SHA1_SIZE 20

/* A SHA-1 computation in progress. 128 bytes, 8-byte aligned; the contents
 * are private. It is plain data: it holds no resources and no pointer, so it
 * may be copied bytewise, dropped at any point without a call, saved, and
 * continued by another process running the same library version. It must be
 * set up by filecode_sha1_init; update or final on a state that never was
 * (zero-filled, say) does not crash, but gives a meaningless digest. */
typedef struct filecode_sha1_state {
  uint64_t opaque[16];
} filecode_sha1_state;

/* MAJOR * 10000 + MINOR * 100 + PATCH of the library as built. */
FILECODE_API unsigned filecode_version(void) FILECODE_NOEXCEPT;

/* SHA-1 (FIPS 180-4) in pieces: init, then update with the bytes in any
 * pieces (data may be NULL when size is 0), then final. After final the
 * state must be initialised again before it is used again. SHA-1 is defined
 * for messages of at most 2^61 - 1 bytes; beyond that the length wraps. */
FILECODE_API void filecode_sha1_init(filecode_sha1_state* state) FILECODE_NOEXCEPT;
FILECODE_API void filecode_sha1_update(filecode_sha1_state* state, const void* data,
                                       size_t size) FILECODE_NOEXCEPT;
FILECODE_API void filecode_sha1_final(filecode_sha1_state* state,
                                      unsigned char digest[FILECODE_SHA1_SIZE]) FILECODE_NOEXCEPT;

/* The SHA-1 of size bytes at data, in one call (data may be NULL when size
 * is 0). */
FILECODE_API void filecode_sha1(const void* data, size_t size,
                                unsigned char digest[FILECODE_SHA1_SIZE]) FILECODE_NOEXCEPT;

/* The SHA-1 of each of count independent buffers, on the calling thread:
 * digests[i] is what filecode_sha1(data[i], sizes[i], digests[i]) gives.
 * Buffers may have any sizes, 0 included (data[i] may then be NULL), and count
 * may be 0. Where the CPU can advance many messages at once (16 lanes of
 * AVX-512, 8 of AVX2, a few interleaved streams of the SHA instructions), a
 * batch of buffers is several times faster than one call per buffer; the
 * last buffers step down to narrower variants and the last one runs on one
 * stream, so no batch is slower than one call per buffer. The buffers are read in place and may overlap; the
 * digests must not overlap them. Since 1.2. */
FILECODE_API void filecode_sha1_many(size_t count, const void* const data[], const size_t sizes[],
                                     unsigned char digests[][FILECODE_SHA1_SIZE]) FILECODE_NOEXCEPT;

/* CRC-64/XZ as a running value: start from 0 and pass each result on with the
 * next piece; any cut gives the one-pass value. data may be NULL when size
 * is 0. filecode_crc64(0, "123456789", 9) == 0x995DC9BBDF1939FA. */
FILECODE_API uint64_t filecode_crc64(uint64_t crc, const void* data, size_t size) FILECODE_NOEXCEPT;

/* The CRC-64 of A followed by B, from the CRC of A, the CRC of B and the
 * length of B in bytes, in time logarithmic in size_b: pieces of one stream
 * may be CRCed apart (on several threads, say) and combined in order. */
FILECODE_API uint64_t filecode_crc64_combine(uint64_t crc_a, uint64_t crc_b,
                                             uint64_t size_b) FILECODE_NOEXCEPT;

/* The text the tool prints for a digest, NUL-terminated in code: 40
 * upper-case hexadecimal digits for SHA-1, the unsigned decimal number for
 * CRC-64. */
FILECODE_API void filecode_sha1_code(const unsigned char digest[FILECODE_SHA1_SIZE],
                                     char code[FILECODE_CODE_SIZE]) FILECODE_NOEXCEPT;
FILECODE_API void filecode_crc64_code(uint64_t crc,
                                      char code[FILECODE_CODE_SIZE]) FILECODE_NOEXCEPT;

/* The code of the file at path, exactly as the tool prints it between the
 * quotes of its result line: kind FILECODE_SHA1 or FILECODE_CRC64. Returns
 * FILECODE_OK, or a negative FILECODE_E_ value with code set to "" (code[0]
 * is 0). code must have room for FILECODE_CODE_SIZE chars.
 *
 * The file is opened read-only (on Windows sharing read, write and delete
 * with others) and read once from start to end in 32 KiB pieces; the read
 * buffer is on the heap, not the caller's stack. On Windows path is UTF-8,
 * as the tool takes its argument; filecode_file_code_w takes UTF-16. path
 * may be NULL (FILECODE_E_PATH). Like the tool, it reads until the end: a
 * FIFO without a writer, or /dev/zero, never returns; see filecode_fd_code. */
FILECODE_API int filecode_file_code(int kind, const char* path,
                                    char code[FILECODE_CODE_SIZE]) FILECODE_NOEXCEPT;
#if defined(_WIN32)
FILECODE_API int filecode_file_code_w(int kind, const wchar_t* path,
                                      char code[FILECODE_CODE_SIZE]) FILECODE_NOEXCEPT;
#endif

/* The same for a file the caller opened (with O_NONBLOCK, openat, after an
 * fstat, ...), read from its current position to its end in 32 KiB pieces,
 * interrupted reads retried. The descriptor or HANDLE is never closed. One
 * that is not open, or not open for reading, gives FILECODE_E_READ. */
#if !defined(_WIN32)
FILECODE_API int filecode_fd_code(int kind, int fd,
                                  char code[FILECODE_CODE_SIZE]) FILECODE_NOEXCEPT;
#else
FILECODE_API int filecode_handle_code(int kind, void* handle,
                                      char code[FILECODE_CODE_SIZE]) FILECODE_NOEXCEPT;
#endif

/* The codes of count files at once: codes[i] and errors[i] are exactly what
 * filecode_file_code(kind, paths[i], codes[i]) gives, whatever the other files
 * give. A NULL or empty paths[i] gets FILECODE_E_PATH in its own slot, and the
 * rest go on. paths, codes and errors may be NULL when count is 0.
 *
 * threads is how many threads may work on the batch, the calling thread among
 * them: 1 is the calling thread only; n is at most n (never more than there
 * are files, nor more than 256); 0 is one per CPU the process may run on (its
 * affinity on Linux, its processor group on Windows), and no more than its
 * CPU quota lets run at once (cgroup v2's cpu.max or v1's cpu.cfs_quota_us,
 * rounded up). The library's own threads run with every signal blocked
 * (none starts if they cannot be blocked) and are gone when the call
 * returns. A thread that cannot be started is no error: the files go to the
 * threads that did start, down to the calling thread alone.
 *
 * Each thread takes whole files from the list in turn, reads each once from
 * start to end in 32 KiB pieces, and keeps no more files open at once than it
 * hashes together: for SHA-1 one per lane of the multi-stream code chosen for
 * the CPU (up to 16), for CRC-64, which runs at memory speed on one stream,
 * one. Files open and memory are bounded by threads and lanes, not by count.
 * The codes do not depend on threads or on the order of the files; when each
 * file is read does. A single large file runs at one stream's speed.
 *
 * Returns FILECODE_OK once every file has been tried, however each one went.
 * An unknown kind returns FILECODE_E_KIND before anything is opened, with the
 * empty code and FILECODE_E_KIND in every slot. errno (GetLastError() on
 * Windows) is left as it was. filecode_file_codes_w takes UTF-16 paths. */
FILECODE_API int filecode_file_codes(int kind, size_t count, const char* const paths[],
                                     char codes[][FILECODE_CODE_SIZE], int errors[],
                                     unsigned threads) FILECODE_NOEXCEPT;
#if defined(_WIN32)
FILECODE_API int filecode_file_codes_w(int kind, size_t count, const wchar_t* const paths[],
                                       char codes[][FILECODE_CODE_SIZE], int errors[],
                                       unsigned threads) FILECODE_NOEXCEPT;
#endif

/* The codes of files that arrive while the batch runs, handed over as each
 * one ends: for lists read from a pipe, directory walks, progress, and
 * stopping early. Since 1.3.
 *
 * next gives the paths, one a call, in the order that numbers them (index 0
 * first). It returns 1 with *path set, 0 once there are no more paths, or
 * FILECODE_NEXT_LATER when it has none to give yet: it is asked again after
 * another result has been taken, or some 10 ms later, whichever comes first
 * (a caller that puts results back in order uses it to bound what it holds,
 * one whose paths come slowly to let the files in progress end; with no file
 * in progress it is asked again at once). A path is the caller's: it must stay valid and
 * unchanged until take has been called with it. A NULL or empty path gets
 * FILECODE_E_PATH, as in filecode_file_code.
 *
 * take gets each file's outcome, once per path, in the order the files end
 * (which is not the order of the paths). result and result->path are valid
 * only during the call. It returns 0 to go on, or nonzero to stop the batch:
 * take is not called again, nothing more is opened, and every file still
 * open is closed before filecode_file_codes_stream returns
 * FILECODE_E_STOPPED. While files are in progress and none has ended for
 * some 50 ms, take is also called with result NULL, so that a caller can
 * stop a batch of large files at any moment (on Ctrl-C, say) or show that
 * it goes on; its answer counts as for a result.
 *
 * next and take are never called at the same time as each other or as
 * themselves, so they need no lock of their own; they may be called on any of
 * the batch's threads, the caller's included. Both must return normally (no
 * longjmp, no C++ exception); either may block, since the files in progress
 * are hashed meanwhile on the other threads, but take must not wait for a
 * later result.
 *
 * threads is as for filecode_file_codes; the library's threads start as
 * paths come, so a short list starts few. The files open and the memory held
 * are bounded by threads and lanes, never by the number of paths.
 *
 * Returns FILECODE_OK once next said 0 and every path was taken,
 * FILECODE_E_STOPPED if take asked to stop, FILECODE_E_KIND for an unknown
 * kind, before next is ever called. errno (GetLastError() on Windows) is left
 * as it was. */
typedef struct filecode_result {
  size_t index;     /* which path: 0 for the first that next gave, and so on */
  const char* path; /* that path */
  int error;        /* FILECODE_OK or a FILECODE_E_ value */
  int cause;        /* errno (GetLastError() on Windows) behind FILECODE_E_OPEN,
                       FILECODE_E_READ and FILECODE_E_NOMEM; else 0 */
  uint64_t size;    /* the bytes read: the file's size on success */
  char code[FILECODE_CODE_SIZE]; /* the code, or "" on failure */
} filecode_result;

/* What next returns besides 1 and 0. */
#define FILECODE_NEXT_LATER (-1)

typedef int (*filecode_next_path)(void* context, const char** path);
typedef int (*filecode_take_result)(void* context, const filecode_result* result);

FILECODE_API int filecode_file_codes_stream(int kind, filecode_next_path next,
                                            filecode_take_result take, void* context,
                                            unsigned threads) FILECODE_NOEXCEPT;

/* The streamed batch with options: the call that grows as the batch learns
 * more, each new option a field at the end of filecode_stream_options and,
 * where it is a switch, a bit of flags. Since 1.4.
 *
 * Set size to sizeof(filecode_stream_options) and every field not used to
 * 0 (filecode_stream_options options = {.size = sizeof options};). Fields that size
 * does not cover are 0 for the library, so a program built against an older
 * header gets today's defaults; a struct larger than this library knows
 * must be 0 beyond what it knows, and a flag it does not know gives
 * FILECODE_E_OPTIONS before anything else happens, rather than a batch that
 * silently does less than asked. options may be NULL: every default.
 *
 * threads is as for filecode_file_codes_stream.
 *
 * flags FILECODE_IN_ORDER: take gets the results in the order of the paths
 * (index 0 first), whatever order the files end in. A result that ends
 * early is held until those before it are taken; while a large file at the
 * head holds others back, take is still called with result NULL every 50 ms
 * or so, as without the order.
 *
 * window bounds the paths out at once: path n is asked of next only once
 * path n - window has been taken, so a caller can keep its paths in a ring
 * of window places, path n at n % window, each free again once taken. In
 * order, the library holds at most window results (about 100 bytes each);
 * when the file at the head is still being hashed and the window is full,
 * no more paths are asked for until it ends, so a window much larger than
 * threads times 16 keeps every thread busy behind a large file. 0: 8192 in
 * order, no bound otherwise (as filecode_file_codes_stream).
 *
 * Returns as filecode_file_codes_stream does, and FILECODE_E_OPTIONS or
 * FILECODE_E_NOMEM (the window's memory) before next is ever called. */
typedef struct filecode_code_store filecode_code_store;

typedef struct filecode_stream_options {
  size_t size;      /* sizeof(filecode_stream_options), as the caller knows it */
  unsigned threads; /* as for filecode_file_codes_stream; 0: one per CPU */
  unsigned flags;   /* FILECODE_IN_ORDER, FILECODE_CHECK_CHANGES, FILECODE_OUTCOMES */
  size_t window;    /* the most paths out at once; 0: the default */
  /* Since 1.5: where codes are looked up before a file is read, and kept
   * once read; NULL: nowhere. */
  const filecode_code_store* store;
  /* Since 1.5: the most files read ahead of the hashing threads at once;
   * 0: 256. See FILECODE_NO_READ_AHEAD. */
  size_t io;
} filecode_stream_options;

/* Results in the order of the paths. */
#define FILECODE_IN_ORDER 1u

/* Since 1.5: the change check. The file's identity, size and times are read
 * (fstat; on Windows GetFileInformationByHandle and its ChangeTime) once it
 * is open, before the first read, and again after the last; if any differs,
 * or the bytes read are not the size, the result is FILECODE_E_CHANGED with
 * no code, where it would otherwise be the code of bytes that no version of
 * the file may ever have held. A size change is always caught; a rewrite of
 * the same size is caught where the file system's times are fine enough to
 * tell it (to the nanosecond on most Linux file systems, 100 ns on NTFS; a
 * second or two on FAT). */
#define FILECODE_CHECK_CHANGES 2u

/* Since 1.5: take's result is the start of a filecode_outcome (below), and
 * may be converted to a pointer to one. */
#define FILECODE_OUTCOMES 4u

/* Since 1.5: reads ahead. While the hashing threads work, up to io paths
 * past theirs are taken from next (within the window), and threads of the
 * library's own (up to 32, started as paths come, every signal blocked, gone
 * when the call returns) ask the system to start reading each file's first
 * MiB (posix_fadvise WILLNEED), so that many reads are in flight at once, as
 * a disk or a network file system answers best when the files are not in
 * memory. Every byte is still read once, by the thread that hashes the
 * file. A file whose first bytes are in memory costs no request, and a tree
 * found in memory is only sampled. On Linux (elsewhere nothing is read
 * ahead). This flag turns it off: no more paths out than the hashing
 * threads hold, as filecode_file_codes_stream does. */
#define FILECODE_NO_READ_AHEAD 8u

/* What identifies a file and the version of its contents, as the system
 * tells it: for a cache of codes across runs. Since 1.5. */
typedef struct filecode_file_facts {
  uint64_t device;  /* st_dev; on Windows the volume's serial number */
  uint64_t inode;   /* st_ino; on Windows the file's 64-bit index */
  uint64_t size;    /* in bytes */
  int64_t mtime_ns; /* last change of the contents, ns since 1970-01-01 UTC */
  int64_t ctime_ns; /* last change of the contents or the metadata (st_ctime;
                       on Windows ChangeTime), ns since 1970-01-01 UTC */
} filecode_file_facts;

/* A store of codes that a streamed batch consults before it reads a file and
 * tells each code it read; <filecode/cache.h> makes one over a cache file.
 * Since 1.5.
 *
 * lookup is asked, with the file's facts (stat(2) of the path; on Windows,
 * of the file opened), for the code of a regular file before any of it is
 * read: 1 with code set (the code the file would give, NUL-terminated) to
 * use that code and read nothing, 0 to read the file. It may be NULL: every
 * file is read.
 *
 * store is told every code read from a regular file that was the same, by
 * its facts, before the first read and after the last (a file that changed
 * meanwhile is never stored, whatever the flags); facts are those it had.
 * It may be NULL.
 *
 * path is the path as next gave it: a const char * for
 * filecode_file_codes_stream_opts, a const wchar_t * for the _w form. Both
 * hooks are called on the batch's threads, several at once, and at the same
 * time as next and take, so they must be thread-safe; they must return
 * normally, and should be quick: every file waits for its lookup. */
struct filecode_code_store {
  void* context;
  int (*lookup)(void* context, int kind, const void* path, const filecode_file_facts* facts,
                char code[FILECODE_CODE_SIZE]);
  void (*store)(void* context, int kind, const void* path, const filecode_file_facts* facts,
                const char* code);
};

FILECODE_API int filecode_file_codes_stream_opts(int kind, filecode_next_path next,
                                                 filecode_take_result take, void* context,
                                                 const filecode_stream_options* options)
    FILECODE_NOEXCEPT;

/* A result with what the batch knows beyond filecode_result, when the
 * options' flags hold FILECODE_OUTCOMES: take's result is its first member.
 * Fields are only ever added at the end; size says how far this library
 * filled it. Since 1.5. */
typedef struct filecode_outcome {
  filecode_result result;
  size_t size;         /* sizeof(filecode_outcome) as the library knows it */
  unsigned from_store; /* 1: the code is the store's lookup, no byte was read */
} filecode_outcome;

#if defined(_WIN32)
/* The same with UTF-16 paths. */
typedef struct filecode_result_w {
  size_t index;
  const wchar_t* path;
  int error;
  int cause;
  uint64_t size;
  char code[FILECODE_CODE_SIZE];
} filecode_result_w;

typedef int (*filecode_next_path_w)(void* context, const wchar_t** path);
typedef int (*filecode_take_result_w)(void* context, const filecode_result_w* result);

FILECODE_API int filecode_file_codes_stream_w(int kind, filecode_next_path_w next,
                                              filecode_take_result_w take, void* context,
                                              unsigned threads) FILECODE_NOEXCEPT;
FILECODE_API int filecode_file_codes_stream_opts_w(int kind, filecode_next_path_w next,
                                                   filecode_take_result_w take, void* context,
                                                   const filecode_stream_options* options)
    FILECODE_NOEXCEPT;

typedef struct filecode_outcome_w {
  filecode_result_w result;
  size_t size;
  unsigned from_store;
} filecode_outcome_w;
#endif

/* The name of the variant this CPU runs for kind ("sha-ni", "vpclmulqdq-512",
 * "portable", ...); "" for an unknown kind. Never NULL. */
FILECODE_API const char* filecode_variant(int kind) FILECODE_NOEXCEPT;

/* A short English text for a value filecode_file_code returns; unknown values
 * get one too. Never NULL. */
FILECODE_API const char* filecode_strerror(int error) FILECODE_NOEXCEPT;

#if defined(__cplusplus)
}
#endif

#endif /* FILECODE_FILECODE_H */
