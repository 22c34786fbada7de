// The cache of codes: one SQLite database in WAL mode, read through a pool of
// connections, one per lookup at a time, and written by one connection in
// transactions of many stores. Like libfilecode it uses nothing of the C++
// runtime (no exceptions, no RTTI, no C++ allocation, no guarded statics).
#include "filecode/cache.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cache/paths.hpp"
#include "cache/system.hpp"
#include "cache/testing.hpp"

namespace filecode::cache {

namespace {

// The database's marks: SQLite's header holds both, so a cache is told from
// any other file before SQLite opens it.
constexpr std::uint32_t application_id = 0x46436F64;  // "FCod"
constexpr int format_version = 1;

// A store is trusted only once the later of its file's times is this far
// behind the time of the store: a file written again within its file
// system's timestamp granularity of the last write (two seconds on FAT, one
// on some older file systems, a clock tick elsewhere) may keep its size and
// times with other contents.
constexpr std::int64_t racy_margin = std::int64_t{3} * 1000000000;

// Stores are written in one transaction once this many are pending, or the
// oldest has waited a second; the batch is also the bound of what is held.
constexpr std::size_t batch_entries = 1024;
constexpr std::int64_t batch_age_ns = 1000000000;

constexpr int default_busy_timeout_ms = 5000;
constexpr int open_retry_ms = 20;

// Each connection's page cache, in KiB: the index's inner pages of a million
// entries fit, and the rest is the system's page cache.
constexpr int reader_cache_kib = 1024;
constexpr int writer_cache_kib = 2048;
// At most this many lookups run at once; more wait for a connection.
constexpr unsigned max_readers = 32;

constexpr std::size_t devices_known = 64;

// A cache found empty when opened remembers the paths it stored, as 64-bit
// hashes, up to this many (16 MiB of table at the most); past them it asks
// SQLite about every path, as an open cache that was not empty does.
constexpr std::size_t most_remembered = std::size_t{1} << 20;
constexpr std::size_t first_remembered_slots = 4096;

#if defined(_WIN32)
constexpr PathStyle path_style = PathStyle::windows;
#else
constexpr PathStyle path_style = PathStyle::posix;
#endif

constexpr const char* schema =
    "CREATE TABLE codes ("
    "path BLOB NOT NULL, kind INTEGER NOT NULL, "
    "device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT NULL, "
    "mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, "
    "code TEXT NOT NULL, trusted INTEGER NOT NULL, "
    "PRIMARY KEY (path, kind)) WITHOUT ROWID";
constexpr const char* select_sql =
    "SELECT device, inode, size, mtime_ns, ctime_ns, trusted, code FROM codes "
    "WHERE path = ?1 AND kind = ?2";
constexpr const char* insert_sql =
    "INSERT OR REPLACE INTO codes "
    "(path, kind, device, inode, size, mtime_ns, ctime_ns, code, trusted) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr const char* paths_sql =
    "SELECT DISTINCT path FROM codes WHERE path > ?1 ORDER BY path LIMIT 512";
constexpr const char* delete_sql = "DELETE FROM codes WHERE path = ?1";

constexpr std::size_t why_room = 512;
// The first room for the paths of a batch or a page of pruning.
constexpr std::size_t first_paths_room = std::size_t{64} << 10;

// SQLITE_STATIC (SQLite does not copy the bytes, which outlive the
// statement's use of them), without its C cast.
constexpr sqlite3_destructor_type unowned = nullptr;

struct Reader {
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  Reader* next = nullptr;
};

struct Entry {
  int kind;
  bool trusted;
  filecode_file_facts facts;
  char code[FILECODE_CODE_SIZE];
  std::size_t path_at;
  std::size_t path_size;
};

// Stores not yet written: the entries, and their paths one after another.
struct Batch {
  Entry* entries = nullptr;
  std::size_t count = 0;
  char* paths = nullptr;
  std::size_t paths_size = 0;
  std::size_t paths_capacity = 0;
  std::int64_t first_at = 0;
};

struct Verdict {
  std::uint64_t device;
  bool has_change_times;
};

struct Store;

}  // namespace

}  // namespace filecode::cache

struct filecode_cache {
  char* path = nullptr;  // the file's, as SQLite opens it
  sqlite3* writer = nullptr;
  sqlite3_stmt* insert = nullptr;
  int busy_timeout_ms = filecode::cache::default_busy_timeout_ms;

  filecode::cache::Monitor readers_monitor;
  filecode::cache::Reader* free_readers = nullptr;
  unsigned readers = 0;

  filecode::cache::Monitor pending_monitor;
  filecode::cache::Batch pending;

  // Held while a batch is written; `spare` is the batch being written.
  filecode::cache::Monitor writer_monitor;
  filecode::cache::Batch spare;

  filecode::cache::Monitor devices_monitor;
  filecode::cache::Verdict devices[filecode::cache::devices_known] = {};
  std::size_t device_count = 0;

  // While set, the cache was empty when opened and these are the hashes of
  // every path stored through it since (0 marks a free slot): a lookup of
  // any other path is a miss without asking SQLite, so that a first run
  // over a tree costs its stores and no lookups. A run writing the same
  // cache at once is not seen; its files are only read again.
  std::atomic<bool> remembering{false};
  filecode::cache::Monitor remembered_monitor;
  std::uint64_t* remembered = nullptr;
  std::size_t remembered_slots = 0;
  std::size_t remembered_count = 0;

  filecode::cache::Monitor problem_monitor;
  int problem = FILECODE_CACHE_OK;
  char problem_why[filecode::cache::why_room] = {};
  // Once a write failed, stores are dropped: the run goes on at full speed.
  std::atomic<bool> dropping{false};

  filecode::cache::testing::Clock clock = nullptr;
  void* clock_context = nullptr;

  filecode::cache::Store* stores = nullptr;
};

namespace filecode::cache {

namespace {

// What filecode_cache_store hands out: the cache, the flags and the working
// directory of the time.
struct Store {
  filecode_cache* cache;
  unsigned flags;
  bool wide;
  char* base;
  Store* next;
};

// --- Sentences -------------------------------------------------------------

void say(char* why, std::size_t why_size, const char* format, ...) {
  if (why == nullptr || why_size == 0) {
    return;
  }
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(why, why_size, format, arguments);
  va_end(arguments);
}

int error_of_failure(Failure failure) {
  switch (failure) {
    case Failure::access:
      return FILECODE_CACHE_E_ACCESS;
    case Failure::full:
      return FILECODE_CACHE_E_FULL;
    case Failure::nomem:
      return FILECODE_CACHE_E_NOMEM;
    default:
      return FILECODE_CACHE_E_OTHER;
  }
}

// The error for what SQLite returned; the system's own cause first, since
// SQLite reports a full disk or a refused file under several codes.
int error_of_sqlite(sqlite3* db, int result) {
  const int system = db != nullptr ? sqlite3_system_errno(db) : 0;
  if (system != 0) {
#if !defined(_WIN32)
    if (system == ENOSPC || system == EDQUOT) {
      return FILECODE_CACHE_E_FULL;
    }
    if (system == EACCES || system == EPERM || system == EROFS) {
      return FILECODE_CACHE_E_ACCESS;
    }
#else
    if (system == 112 /* ERROR_DISK_FULL */ || system == 39 /* ERROR_HANDLE_DISK_FULL */) {
      return FILECODE_CACHE_E_FULL;
    }
    if (system == 5 /* ERROR_ACCESS_DENIED */ || system == 19 /* ERROR_WRITE_PROTECT */) {
      return FILECODE_CACHE_E_ACCESS;
    }
#endif
  }
  switch (result & 0xFF) {
    case SQLITE_FULL:
      return FILECODE_CACHE_E_FULL;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return FILECODE_CACHE_E_BUSY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH:
      return FILECODE_CACHE_E_ACCESS;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return FILECODE_CACHE_E_CORRUPT;
    case SQLITE_NOMEM:
      return FILECODE_CACHE_E_NOMEM;
    default:
      return FILECODE_CACHE_E_OTHER;
  }
}

// "<path>: <what>: <SQLite's message>", and the error.
int sqlite_failure(sqlite3* db, int result, const char* path, const char* what, char* why,
                   std::size_t why_size) {
  const int error = error_of_sqlite(db, result);
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result);
  if (error == FILECODE_CACHE_E_BUSY) {
    say(why, why_size, "%s: %s: another run held the cache longer than the wait (%s)", path, what,
        message);
  } else {
    say(why, why_size, "%s: %s: %s", path, what, message);
  }
  return error;
}

void record_problem(filecode_cache* cache, int error, const char* why) {
  Locked locked(cache->problem_monitor);
  if (cache->problem == FILECODE_CACHE_OK) {
    cache->problem = error;
    std::snprintf(cache->problem_why, sizeof cache->problem_why, "%s", why);
  }
}

void record_sqlite_problem(filecode_cache* cache, sqlite3* db, int result, const char* what) {
  char why[why_room];
  const int error = sqlite_failure(db, result, cache->path, what, why, sizeof why);
  record_problem(cache, error, why);
}

int copy_problem(filecode_cache* cache, char* why, std::size_t why_size) {
  Locked locked(cache->problem_monitor);
  if (cache->problem != FILECODE_CACHE_OK) {
    say(why, why_size, "%s", cache->problem_why);
  } else {
    say(why, why_size, "%s", "");
  }
  return cache->problem;
}

// --- Time and devices ------------------------------------------------------

std::int64_t now_of(const filecode_cache* cache) {
  return cache->clock != nullptr ? cache->clock(cache->clock_context) : wall_clock_ns();
}

std::int64_t newest_time(const filecode_file_facts& facts) {
  return facts.mtime_ns > facts.ctime_ns ? facts.mtime_ns : facts.ctime_ns;
}

// FNV-1a over the entry's path, then its kind; never 0, the free slot.
std::uint64_t hash_of(const char* path, std::size_t size, int kind) {
  std::uint64_t hash = 0xCBF29CE484222325u;
  for (std::size_t i = 0; i < size; ++i) {
    hash = (hash ^ static_cast<unsigned char>(path[i])) * 0x100000001B3u;
  }
  hash ^= static_cast<std::uint64_t>(kind) * 0x9E3779B97F4A7C15u;
  hash ^= hash >> 29;
  return hash != 0 ? hash : 1;
}

// Under remembered_monitor: the slot of `hash`, or the free one where it
// would go.
std::size_t slot_of(const filecode_cache* cache, std::uint64_t hash) {
  const std::size_t mask = cache->remembered_slots - 1;
  std::size_t slot = static_cast<std::size_t>(hash) & mask;
  while (cache->remembered[slot] != 0 && cache->remembered[slot] != hash) {
    slot = (slot + 1) & mask;
  }
  return slot;
}

// Under remembered_monitor: the shortcut ends, every lookup asks SQLite.
void forget_all(filecode_cache* cache) {
  cache->remembering.store(false, std::memory_order_release);
  std::free(cache->remembered);
  cache->remembered = nullptr;
  cache->remembered_slots = 0;
  cache->remembered_count = 0;
}

// Whether a lookup of the path must ask SQLite: always, unless the cache
// was found empty and the path was not stored through it since.
bool may_be_stored(filecode_cache* cache, std::uint64_t hash) {
  if (!cache->remembering.load(std::memory_order_acquire)) {
    return true;
  }
  Locked locked(cache->remembered_monitor);
  return cache->remembered == nullptr || cache->remembered[slot_of(cache, hash)] == hash;
}

// Called before the entry can reach SQLite, so that no lookup after it can
// miss it by the shortcut.
void remember_stored(filecode_cache* cache, std::uint64_t hash) {
  if (!cache->remembering.load(std::memory_order_acquire)) {
    return;
  }
  Locked locked(cache->remembered_monitor);
  if (cache->remembered == nullptr) {
    return;
  }
  const std::size_t slot = slot_of(cache, hash);
  if (cache->remembered[slot] == hash) {
    return;
  }
  cache->remembered[slot] = hash;
  ++cache->remembered_count;
  if (cache->remembered_count * 2 < cache->remembered_slots) {
    return;
  }
  if (cache->remembered_count >= most_remembered) {
    forget_all(cache);  // rather than a table twice as large
    return;
  }
  // Half full: twice the room, every hash placed again.
  const std::size_t slots = cache->remembered_slots * 2;
  auto* grown = static_cast<std::uint64_t*>(std::calloc(slots, sizeof(std::uint64_t)));
  if (grown == nullptr) {
    forget_all(cache);
    return;
  }
  std::uint64_t* old = cache->remembered;
  const std::size_t old_slots = cache->remembered_slots;
  cache->remembered = grown;
  cache->remembered_slots = slots;
  for (std::size_t i = 0; i < old_slots; ++i) {
    if (old[i] != 0) {
      cache->remembered[slot_of(cache, old[i])] = old[i];
    }
  }
  std::free(old);
}

// Starts the shortcut for a cache found empty; without the memory for it,
// every lookup asks SQLite.
void start_remembering(filecode_cache* cache) {
  Locked locked(cache->remembered_monitor);
  cache->remembered =
      static_cast<std::uint64_t*>(std::calloc(first_remembered_slots, sizeof(std::uint64_t)));
  if (cache->remembered != nullptr) {
    cache->remembered_slots = first_remembered_slots;
    cache->remembering.store(true, std::memory_order_release);
  }
}

// Whether files on the device have times that tell a new version of their
// contents; asked of the file system once per device per open cache.
bool device_has_change_times(filecode_cache* cache, const char* path, std::uint64_t device) {
  {
    Locked locked(cache->devices_monitor);
    for (std::size_t i = 0; i < cache->device_count; ++i) {
      if (cache->devices[i].device == device) {
        return cache->devices[i].has_change_times;
      }
    }
  }
  bool settled = false;
  const bool answer = has_change_times(path, device, settled);
  if (settled) {
    Locked locked(cache->devices_monitor);
    if (cache->device_count < devices_known) {
      cache->devices[cache->device_count++] = {device, answer};
    }
  }
  return answer;
}

// --- Paths -----------------------------------------------------------------

// An entry's path, on the stack when it fits.
class EntryPath {
 public:
  EntryPath(const Store& store, const void* path) noexcept {
    const char* text = static_cast<const char*>(path);
#if defined(_WIN32)
    if (store.wide) {
      converted_ = utf8_of(static_cast<const wchar_t*>(path));
      text = converted_;
    }
#endif
    if (text == nullptr || text[0] == '\0') {
      return;
    }
    const std::size_t size = std::strlen(text);
    const std::size_t base_size = store.base != nullptr ? std::strlen(store.base) : 0;
    const std::size_t room = path_room(base_size, size);
    char* out = inline_;
    if (room > sizeof inline_) {
      heap_ = static_cast<char*>(std::malloc(room));
      out = heap_;
    }
    if (out != nullptr) {
      size_ = absolute_path(path_style, store.base, text, size, out);
      text_ = size_ != 0 ? out : nullptr;
    }
  }
  ~EntryPath() {
    std::free(heap_);
    std::free(converted_);
  }
  EntryPath(const EntryPath&) = delete;
  EntryPath& operator=(const EntryPath&) = delete;

  const char* text() const {
    return text_;
  }
  std::size_t size() const {
    return size_;
  }

 private:
  char inline_[1024];
  char* heap_ = nullptr;
  char* converted_ = nullptr;
  const char* text_ = nullptr;
  std::size_t size_ = 0;
};

bool known_kind(int kind) {
  return kind == FILECODE_SHA1 || kind == FILECODE_CRC64;
}

// Whether text is a code of the kind as the library writes it.
bool is_code(int kind, const char* text, std::size_t size) {
  if (kind == FILECODE_SHA1) {
    if (size != 40) {
      return false;
    }
    for (std::size_t i = 0; i < size; ++i) {
      const char c = text[i];
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
        return false;
      }
    }
    return true;
  }
  if (size == 0 || size > 20) {
    return false;
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
  }
  return true;
}

// --- Connections -----------------------------------------------------------

int exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

int set_cache_size(sqlite3* db, int kib) {
  char sql[64];
  std::snprintf(sql, sizeof sql, "PRAGMA cache_size = -%d", kib);
  return exec(db, sql);
}

int open_connection(const char* path, bool create, int busy_timeout_ms, sqlite3** db) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int result = sqlite3_open_v2(path, db, flags, nullptr);
  if (*db != nullptr) {
    sqlite3_extended_result_codes(*db, 1);
    if (result == SQLITE_OK) {
      result = sqlite3_busy_timeout(*db, busy_timeout_ms);
    }
  }
  return result;
}

void close_reader(Reader* reader) {
  sqlite3_finalize(reader->select);
  sqlite3_close(reader->db);
  std::free(reader);
}

// A read connection of the pool, opened when none is free; NULL if one
// cannot be had (the lookup is then a miss).
Reader* take_reader(filecode_cache* cache) {
  {
    Locked locked(cache->readers_monitor);
    while (cache->free_readers == nullptr && cache->readers >= max_readers) {
      cache->readers_monitor.wait();
    }
    if (cache->free_readers != nullptr) {
      Reader* reader = cache->free_readers;
      cache->free_readers = reader->next;
      return reader;
    }
    ++cache->readers;
  }
  Reader* reader = static_cast<Reader*>(std::malloc(sizeof(Reader)));
  if (reader != nullptr) {
    new (reader) Reader;
    bool ready =
        open_connection(cache->path, false, cache->busy_timeout_ms, &reader->db) == SQLITE_OK &&
        set_cache_size(reader->db, reader_cache_kib) == SQLITE_OK &&
        sqlite3_prepare_v3(reader->db, select_sql, -1, SQLITE_PREPARE_PERSISTENT, &reader->select,
                           nullptr) == SQLITE_OK;
    if (ready) {
      return reader;
    }
    if (reader->db != nullptr) {
      record_sqlite_problem(cache, reader->db, sqlite3_errcode(reader->db),
                            "cannot open a connection for lookups");
    }
    close_reader(reader);
  }
  Locked locked(cache->readers_monitor);
  --cache->readers;
  cache->readers_monitor.wake_one();
  return nullptr;
}

void give_back(filecode_cache* cache, Reader* reader) {
  Locked locked(cache->readers_monitor);
  reader->next = cache->free_readers;
  cache->free_readers = reader;
  cache->readers_monitor.wake_one();
}

// --- Lookups ---------------------------------------------------------------

int lookup_at(void* context, int kind, const void* path, const filecode_file_facts* facts,
              char code[FILECODE_CODE_SIZE]) noexcept {
  const Store& store = *static_cast<const Store*>(context);
  filecode_cache* cache = store.cache;
  if ((store.flags & FILECODE_CACHE_REFRESH) != 0 || !known_kind(kind) || path == nullptr ||
      facts == nullptr) {
    return 0;
  }
  const EntryPath entry(store, path);
  if (entry.text() == nullptr || !device_has_change_times(cache, entry.text(), facts->device)) {
    return 0;
  }
  // A time ahead of the clock was never trusted; one the clock went back
  // behind is not trusted either.
  if (newest_time(*facts) > now_of(cache)) {
    return 0;
  }
  if (!may_be_stored(cache, hash_of(entry.text(), entry.size(), kind))) {
    return 0;
  }
  Reader* reader = take_reader(cache);
  if (reader == nullptr) {
    return 0;
  }
  sqlite3_stmt* select = reader->select;
  int found = 0;
  sqlite3_bind_blob(select, 1, entry.text(), static_cast<int>(entry.size()), unowned);
  sqlite3_bind_int(select, 2, kind);
  const int result = sqlite3_step(select);
  if (result == SQLITE_ROW) {
    const auto column = [&](int i) { return sqlite3_column_int64(select, i); };
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(select, 6));
    const std::size_t size = static_cast<std::size_t>(sqlite3_column_bytes(select, 6));
    if (static_cast<std::uint64_t>(column(0)) == facts->device &&
        static_cast<std::uint64_t>(column(1)) == facts->inode &&
        static_cast<std::uint64_t>(column(2)) == facts->size && column(3) == facts->mtime_ns &&
        column(4) == facts->ctime_ns && column(5) == 1 && text != nullptr &&
        is_code(kind, text, size)) {
      std::memcpy(code, text, size);
      code[size] = '\0';
      found = 1;
    }
  } else if (result != SQLITE_DONE) {
    const int error = error_of_sqlite(reader->db, result);
    if (error == FILECODE_CACHE_E_CORRUPT || error == FILECODE_CACHE_E_NOMEM) {
      record_sqlite_problem(cache, reader->db, result, "a lookup failed");
    }
  }
  sqlite3_reset(select);
  sqlite3_clear_bindings(select);
  give_back(cache, reader);
  return found;
}

// --- Stores ----------------------------------------------------------------

void clear(Batch& batch) {
  batch.count = 0;
  batch.paths_size = 0;
}

void release(Batch& batch) {
  std::free(batch.entries);
  std::free(batch.paths);
  batch = Batch{};
}

// Adds the entry to the batch, which has room for its count; false if
// memory ran out.
bool append(Batch& batch, const Entry& entry, const char* path) {
  if (batch.entries == nullptr) {
    batch.entries = static_cast<Entry*>(std::malloc(batch_entries * sizeof(Entry)));
    if (batch.entries == nullptr) {
      return false;
    }
  }
  if (batch.paths_capacity - batch.paths_size < entry.path_size) {
    std::size_t capacity = batch.paths_capacity == 0 ? first_paths_room : batch.paths_capacity * 2;
    while (capacity - batch.paths_size < entry.path_size) {
      capacity *= 2;
    }
    char* grown = static_cast<char*>(std::realloc(batch.paths, capacity));
    if (grown == nullptr) {
      return false;
    }
    batch.paths = grown;
    batch.paths_capacity = capacity;
  }
  Entry& kept = batch.entries[batch.count++];
  kept = entry;
  kept.path_at = batch.paths_size;
  std::memcpy(batch.paths + batch.paths_size, path, entry.path_size);
  batch.paths_size += entry.path_size;
  return true;
}

// Writes the batch in one transaction, the writer's lock held; on failure
// records the problem, and the stores after it are dropped.
void write_batch(filecode_cache* cache, Batch& batch) {
  if (batch.count == 0) {
    return;
  }
  sqlite3* db = cache->writer;
  sqlite3_stmt* insert = cache->insert;
  int result = exec(db, "BEGIN IMMEDIATE");
  if (result != SQLITE_OK) {
    record_sqlite_problem(cache, db, result, "cannot write the codes");
    cache->dropping.store(true);
    clear(batch);
    return;
  }
  for (std::size_t i = 0; i < batch.count && result == SQLITE_OK; ++i) {
    const Entry& entry = batch.entries[i];
    sqlite3_bind_blob(insert, 1, batch.paths + entry.path_at, static_cast<int>(entry.path_size),
                      unowned);
    sqlite3_bind_int(insert, 2, entry.kind);
    sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(entry.facts.device));
    sqlite3_bind_int64(insert, 4, static_cast<sqlite3_int64>(entry.facts.inode));
    sqlite3_bind_int64(insert, 5, static_cast<sqlite3_int64>(entry.facts.size));
    sqlite3_bind_int64(insert, 6, entry.facts.mtime_ns);
    sqlite3_bind_int64(insert, 7, entry.facts.ctime_ns);
    sqlite3_bind_text(insert, 8, entry.code, -1, unowned);
    sqlite3_bind_int(insert, 9, entry.trusted ? 1 : 0);
    const int step = sqlite3_step(insert);
    result = step == SQLITE_DONE ? SQLITE_OK : step;
    sqlite3_reset(insert);
  }
  sqlite3_clear_bindings(insert);
  if (result == SQLITE_OK) {
    result = exec(db, "COMMIT");
  }
  if (result != SQLITE_OK) {
    record_sqlite_problem(cache, db, result, "cannot write the codes");
    cache->dropping.store(true);
    if (sqlite3_get_autocommit(db) == 0) {
      exec(db, "ROLLBACK");
    }
  }
  clear(batch);
}

// Writes whatever is pending now.
void flush_pending(filecode_cache* cache) {
  Locked writing(cache->writer_monitor);
  {
    Locked locked(cache->pending_monitor);
    Batch swapped = cache->pending;
    cache->pending = cache->spare;
    cache->spare = swapped;
  }
  write_batch(cache, cache->spare);
}

void store_at(void* context, int kind, const void* path, const filecode_file_facts* facts,
              const char* code) noexcept {
  const Store& store = *static_cast<const Store*>(context);
  filecode_cache* cache = store.cache;
  if (cache->dropping.load(std::memory_order_relaxed) || !known_kind(kind) || path == nullptr ||
      facts == nullptr || code == nullptr) {
    return;
  }
  Entry entry{};
  const std::size_t code_size = std::strlen(code);
  if (!is_code(kind, code, code_size)) {
    return;
  }
  const EntryPath entry_path(store, path);
  if (entry_path.text() == nullptr ||
      !device_has_change_times(cache, entry_path.text(), facts->device)) {
    return;
  }
  entry.kind = kind;
  entry.facts = *facts;
  std::memcpy(entry.code, code, code_size + 1);
  entry.path_size = entry_path.size();
  entry.trusted = newest_time(*facts) <= now_of(cache) - racy_margin;
  remember_stored(cache, hash_of(entry_path.text(), entry_path.size(), kind));

  const std::int64_t now = wall_clock_ns();
  bool appended = false;
  bool due = false;
  bool out_of_memory = false;
  {
    Locked locked(cache->pending_monitor);
    Batch& pending = cache->pending;
    if (pending.count < batch_entries) {
      if (pending.count == 0) {
        pending.first_at = now;
      }
      appended = append(pending, entry, entry_path.text());
      out_of_memory = !appended;
    }
    due = pending.count >= batch_entries || now - pending.first_at >= batch_age_ns;
  }
  if (out_of_memory) {
    record_problem(cache, FILECODE_CACHE_E_NOMEM, "memory ran out for the codes to write");
    return;
  }
  if (appended && !due) {
    return;
  }
  // The batch is due, or full: this thread writes it, while the others
  // fill the next one; when that one is full too, they wait here.
  Locked writing(cache->writer_monitor);
  {
    Locked locked(cache->pending_monitor);
    Batch& pending = cache->pending;
    due = pending.count >= batch_entries ||
          (pending.count > 0 && now - pending.first_at >= batch_age_ns);
    if (due || !appended) {
      Batch swapped = pending;
      pending = cache->spare;
      cache->spare = swapped;
    }
    if (!appended) {
      if (pending.count == 0) {
        pending.first_at = now;
      }
      if (!append(pending, entry, entry_path.text())) {
        out_of_memory = true;
      }
    }
  }
  if (out_of_memory) {
    record_problem(cache, FILECODE_CACHE_E_NOMEM, "memory ran out for the codes to write");
  }
  write_batch(cache, cache->spare);
}

// --- Opening ---------------------------------------------------------------

std::uint32_t big_endian_32(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// The folder part of path, malloc'd: "." for a bare name.
char* folder_of(const char* path) {
  const char* end = nullptr;
  for (const char* c = path; *c != '\0'; ++c) {
    if (*c == '/' || (path_style == PathStyle::windows && *c == '\\')) {
      end = c;
    }
  }
  std::size_t size = end == nullptr ? 0 : static_cast<std::size_t>(end - path);
  if (end == path) {
    size = 1;  // the root
  }
#if defined(_WIN32)
  if (size == 2 && path[1] == ':') {
    size = 3;  // "C:\"
  }
#endif
  char* folder = static_cast<char*>(std::malloc(size == 0 ? 2 : size + 1));
  if (folder == nullptr) {
    return nullptr;
  }
  if (size == 0) {
    folder[0] = '.';
    size = 1;
  } else {
    std::memcpy(folder, path, size);
  }
  folder[size] = '\0';
  return folder;
}

// The closest folder on the way to `folder` that exists, malloc'd.
char* existing_folder(const char* folder) {
  char* at = static_cast<char*>(std::malloc(std::strlen(folder) + 2));
  if (at == nullptr) {
    return nullptr;
  }
  std::strcpy(at, folder);
  while (is_gone(at)) {
    char* parent = folder_of(at);
    if (parent == nullptr || std::strcmp(parent, at) == 0) {
      std::free(parent);
      break;
    }
    std::strcpy(at, parent);
    std::free(parent);
  }
  return at;
}

int check_local(const char* folder, char* why, std::size_t why_size) {
  bool remote = false;
  const char* kind = "";
  SystemError error;
  if (!is_remote(folder, remote, kind, error)) {
    char text[256];
    describe(error, text, sizeof text);
    say(why, why_size, "cannot tell the file system of %s: %s", folder, text);
    return error_of_failure(error.failure);
  }
  if (remote) {
    say(why, why_size,
        "%s is on a network or FUSE file system (%s), where the cache's locks and shared memory "
        "cannot be trusted: put the cache on a local disk",
        folder, kind);
    return FILECODE_CACHE_E_REMOTE;
  }
  return FILECODE_CACHE_OK;
}

// The folder is local (asked before anything is made) and exists.
int prepare_folder(const char* path, char* why, std::size_t why_size) {
  char* folder = folder_of(path);
  char* existing = folder != nullptr ? existing_folder(folder) : nullptr;
  int error = FILECODE_CACHE_E_NOMEM;
  if (existing == nullptr) {
    say(why, why_size, "memory ran out");
  } else {
    error = check_local(existing, why, why_size);
    SystemError failure;
    if (error == FILECODE_CACHE_OK && !make_folders(folder, failure)) {
      char text[256];
      describe(failure, text, sizeof text);
      say(why, why_size, "cannot create the folder %s for the cache: %s", folder, text);
      error = error_of_failure(failure.failure);
      if (error == FILECODE_CACHE_E_OTHER && failure.failure == Failure::absent) {
        error = FILECODE_CACHE_E_ACCESS;
      }
    }
    if (error == FILECODE_CACHE_OK) {
      error = check_local(folder, why, why_size);
    }
  }
  std::free(existing);
  std::free(folder);
  return error;
}

// What the file's first bytes say, read before SQLite opens it: an open
// that sets WAL mode writes to the file, so another program's is never
// given to SQLite.
int recognise(const char* path, char* why, std::size_t why_size) {
  unsigned char header[100];
  std::size_t got = 0;
  SystemError error;
  switch (read_start(path, header, sizeof header, got, error)) {
    case Opened::absent:
      return FILECODE_CACHE_OK;
    case Opened::not_a_file:
      say(why, why_size, "%s is not a cache of codes (not a regular file); it was left as it is",
          path);
      return FILECODE_CACHE_E_FOREIGN;
    case Opened::failed: {
      char text[256];
      describe(error, text, sizeof text);
      say(why, why_size, "cannot read the cache %s: %s", path, text);
      return error_of_failure(error.failure);
    }
    case Opened::read:
      break;
  }
  if (got == 0) {
    return FILECODE_CACHE_OK;  // what SQLite takes as a new database
  }
  if (got < sizeof header || std::memcmp(header, "SQLite format 3", 16) != 0) {
    say(why, why_size, "%s is not a cache of codes (not an SQLite database); it was left as it is",
        path);
    return FILECODE_CACHE_E_FOREIGN;
  }
  if (big_endian_32(header + 68) != application_id) {
    say(why, why_size,
        "%s is not a cache of codes (another program's SQLite database); it was left as it is",
        path);
    return FILECODE_CACHE_E_FOREIGN;
  }
  const std::uint32_t version = big_endian_32(header + 60);
  if (version > format_version) {
    say(why, why_size,
        "%s was made by a newer version of the cache (format %u; this one knows %d); it was left "
        "as it is",
        path, static_cast<unsigned>(version), format_version);
    return FILECODE_CACHE_E_NEWER;
  }
  return FILECODE_CACHE_OK;
}

int pragma_int(sqlite3* db, const char* sql, sqlite3_int64& value) {
  sqlite3_stmt* statement = nullptr;
  int result = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (result == SQLITE_OK) {
    result = sqlite3_step(statement);
    if (result == SQLITE_ROW) {
      value = sqlite3_column_int64(statement, 0);
      result = SQLITE_OK;
    } else if (result == SQLITE_DONE) {
      value = 0;
      result = SQLITE_OK;
    }
  }
  sqlite3_finalize(statement);
  return result;
}

// Within one write transaction, so that two runs making the cache at once
// agree: a new database gets the marks and the table; an existing one must
// carry the marks, in the pages as in the WAL.
// An existing cache is only read here, so that it opens while another run
// writes; a new one is made under the write lock.
int settle_database(filecode_cache* cache, bool making, char* why, std::size_t why_size) {
  sqlite3* db = cache->writer;
  const char* path = cache->path;
  int result = exec(db, making ? "BEGIN IMMEDIATE" : "BEGIN");
  if (result != SQLITE_OK) {
    return sqlite_failure(db, result, path, "cannot open the cache", why, why_size);
  }
  sqlite3_int64 id = 0;
  sqlite3_int64 version = 0;
  sqlite3_int64 objects = 0;
  int error = FILECODE_CACHE_OK;
  result = pragma_int(db, "PRAGMA application_id", id);
  if (result == SQLITE_OK) {
    result = pragma_int(db, "PRAGMA user_version", version);
  }
  if (result == SQLITE_OK) {
    result = pragma_int(db, "SELECT count(*) FROM sqlite_schema", objects);
  }
  if (result != SQLITE_OK) {
    error = sqlite_failure(db, result, path, "cannot read the cache", why, why_size);
  } else if (id == 0 && version == 0 && objects == 0 && !making) {
    exec(db, "ROLLBACK");
    return settle_database(cache, true, why, why_size);
  } else if (id == 0 && version == 0 && objects == 0) {
    char marks[96];
    std::snprintf(marks, sizeof marks, "PRAGMA application_id = %d; PRAGMA user_version = %d",
                  static_cast<int>(application_id), format_version);
    result = exec(db, marks);
    if (result == SQLITE_OK) {
      result = exec(db, schema);
    }
    if (result == SQLITE_OK) {
      result = exec(db, "COMMIT");
    }
    if (result != SQLITE_OK) {
      error = sqlite_failure(db, result, path, "cannot create the cache", why, why_size);
    } else {
      start_remembering(cache);
    }
  } else if (static_cast<std::uint32_t>(id) != application_id) {
    say(why, why_size,
        "%s is not a cache of codes (another program's SQLite database); it was left as it is",
        path);
    error = FILECODE_CACHE_E_FOREIGN;
  } else if (version > format_version) {
    say(why, why_size,
        "%s was made by a newer version of the cache (format %lld; this one knows %d); it was "
        "left as it is",
        path, static_cast<long long>(version), format_version);
    error = FILECODE_CACHE_E_NEWER;
  } else {
    // Reads the table's root page: a database damaged there fails now
    // rather than at every lookup.
    sqlite3_int64 any = 0;
    result = pragma_int(db, "SELECT count(*) FROM (SELECT 1 FROM codes LIMIT 1)", any);
    if (result != SQLITE_OK) {
      error = sqlite_failure(db, result, path, "cannot read the cache", why, why_size);
      if (error == FILECODE_CACHE_E_OTHER) {
        error = FILECODE_CACHE_E_CORRUPT;  // a cache's marks without its table
      }
    } else {
      result = exec(db, "COMMIT");
      if (result != SQLITE_OK) {
        error = sqlite_failure(db, result, path, "cannot open the cache", why, why_size);
      } else if (any == 0) {
        start_remembering(cache);
      }
    }
  }
  if (sqlite3_get_autocommit(db) == 0) {
    exec(db, "ROLLBACK");
  }
  return error;
}

int start_wal(filecode_cache* cache, char* why, std::size_t why_size) {
  sqlite3* db = cache->writer;
  sqlite3_stmt* statement = nullptr;
  int result = sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &statement, nullptr);
  bool wal = false;
  if (result == SQLITE_OK) {
    result = sqlite3_step(statement);
    if (result == SQLITE_ROW) {
      const unsigned char* mode = sqlite3_column_text(statement, 0);
      wal = mode != nullptr && sqlite3_stricmp(reinterpret_cast<const char*>(mode), "wal") == 0;
      result = SQLITE_OK;
    }
  }
  sqlite3_finalize(statement);
  if (result != SQLITE_OK) {
    return sqlite_failure(db, result, cache->path, "cannot start its write-ahead log", why,
                          why_size);
  }
  if (!wal) {
    say(why, why_size,
        "%s: cannot start its write-ahead log (the files -wal and -shm beside it cannot be made)",
        cache->path);
    return FILECODE_CACHE_E_ACCESS;
  }
  return FILECODE_CACHE_OK;
}

void close_cache(filecode_cache* cache) {
  while (cache->free_readers != nullptr) {
    Reader* reader = cache->free_readers;
    cache->free_readers = reader->next;
    close_reader(reader);
  }
  sqlite3_finalize(cache->insert);
  // The last connection closed checkpoints the log into the database.
  sqlite3_close(cache->writer);
  while (cache->stores != nullptr) {
    Store* store = cache->stores;
    cache->stores = store->next;
    std::free(store->base);
    std::free(store);
  }
  release(cache->pending);
  release(cache->spare);
  std::free(cache->remembered);
  std::free(cache->path);
  cache->~filecode_cache();
  std::free(cache);
}

int open_cache(const char* path, filecode_cache** out, char* why, std::size_t why_size) {
  say(why, why_size, "%s", "");
  if (path == nullptr || path[0] == '\0') {
    say(why, why_size, "the cache's path is empty");
    return FILECODE_CACHE_E_OTHER;
  }
  int error = prepare_folder(path, why, why_size);
  if (error == FILECODE_CACHE_OK) {
    error = recognise(path, why, why_size);
  }
  if (error != FILECODE_CACHE_OK) {
    return error;
  }
  auto* cache = static_cast<filecode_cache*>(std::malloc(sizeof(filecode_cache)));
  char* copy = static_cast<char*>(std::malloc(std::strlen(path) + 1));
  if (cache == nullptr || copy == nullptr) {
    std::free(cache);
    std::free(copy);
    say(why, why_size, "memory ran out");
    return FILECODE_CACHE_E_NOMEM;
  }
  new (cache) filecode_cache;
  std::strcpy(copy, path);
  cache->path = copy;

  sqlite3* db = nullptr;
  int result = open_connection(path, true, cache->busy_timeout_ms, &db);
  cache->writer = db;
  if (result != SQLITE_OK) {
    error = sqlite_failure(db, result, path, "cannot open the cache", why, why_size);
  } else if (sqlite3_db_readonly(db, "main") == 1) {
    say(why, why_size, "%s: cannot write the cache (it is read-only)", path);
    error = FILECODE_CACHE_E_ACCESS;
  }
  if (error == FILECODE_CACHE_OK) {
    // Until the file is known to be a cache, closing must not checkpoint
    // into it.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // A new cache gets its marks in the rollback journal's mode, so that
    // they are in the file itself from its first commit on (in WAL mode
    // they would be in the log, and a run killed before the log was copied
    // back would leave a file whose header is not a cache's); WAL after.
    // Two runs making the cache at once may meet each other's lock where
    // SQLite does not wait (it would deadlock), so both steps are tried
    // again for as long as the wait.
    const std::int64_t deadline = wall_clock_ns() + std::int64_t{cache->busy_timeout_ms} * 1000000;
    for (;;) {
      error = settle_database(cache, false, why, why_size);
      if (error == FILECODE_CACHE_OK) {
        error = start_wal(cache, why, why_size);
      }
      if (error != FILECODE_CACHE_E_BUSY || wall_clock_ns() >= deadline) {
        break;
      }
      sqlite3_sleep(open_retry_ms);
    }
  }
  if (error == FILECODE_CACHE_OK) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    // After a crash of the machine the last transactions may be lost, never
    // the database; a killed run loses nothing it committed.
    result = exec(db, "PRAGMA synchronous = NORMAL");
    if (result == SQLITE_OK) {
      result = set_cache_size(db, writer_cache_kib);
    }
    if (result == SQLITE_OK) {
      result = sqlite3_prepare_v3(db, insert_sql, -1, SQLITE_PREPARE_PERSISTENT, &cache->insert,
                                  nullptr);
    }
    if (result != SQLITE_OK) {
      error = sqlite_failure(db, result, path, "cannot open the cache", why, why_size);
    }
  }
  if (error != FILECODE_CACHE_OK) {
    close_cache(cache);
    return error;
  }
  *out = cache;
  return FILECODE_CACHE_OK;
}

filecode_code_store make_store(filecode_cache* cache, unsigned flags, bool wide) {
  filecode_code_store handed{};
  if (cache == nullptr) {
    return handed;
  }
  auto* store = static_cast<Store*>(std::malloc(sizeof(Store)));
  if (store == nullptr) {
    record_problem(cache, FILECODE_CACHE_E_NOMEM, "memory ran out for the store");
    return handed;  // no hooks: every file is read
  }
  *store = Store{cache, flags, wide, working_directory(), nullptr};
  {
    Locked locked(cache->pending_monitor);
    store->next = cache->stores;
    cache->stores = store;
  }
  handed.context = store;
  handed.lookup = lookup_at;
  handed.store = store_at;
  return handed;
}

// --- Pruning ---------------------------------------------------------------

// The paths of one page of entries after `after`, copied out.
struct Page {
  char* bytes = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  std::size_t offsets[513] = {};
  std::size_t count = 0;
};

bool add_path(Page& page, const void* path, std::size_t size) {
  if (page.capacity - page.size < size + 1) {
    std::size_t capacity = page.capacity == 0 ? first_paths_room : page.capacity * 2;
    while (capacity - page.size < size + 1) {
      capacity *= 2;
    }
    char* grown = static_cast<char*>(std::realloc(page.bytes, capacity));
    if (grown == nullptr) {
      return false;
    }
    page.bytes = grown;
    page.capacity = capacity;
  }
  std::memcpy(page.bytes + page.size, path, size);
  page.bytes[page.size + size] = '\0';
  page.offsets[page.count++] = page.size;
  page.size += size + 1;
  page.offsets[page.count] = page.size;
  return true;
}

int prune(filecode_cache* cache, std::uint64_t& dropped, char* why, std::size_t why_size) {
  flush_pending(cache);
  Locked writing(cache->writer_monitor);
  sqlite3* db = cache->writer;
  sqlite3_stmt* paths = nullptr;
  sqlite3_stmt* remove = nullptr;
  int result = sqlite3_prepare_v2(db, paths_sql, -1, &paths, nullptr);
  if (result == SQLITE_OK) {
    result = sqlite3_prepare_v2(db, delete_sql, -1, &remove, nullptr);
  }
  Page page;
  char* after = nullptr;
  std::size_t after_size = 0;
  bool more = result == SQLITE_OK;
  int error = FILECODE_CACHE_OK;
  while (more && error == FILECODE_CACHE_OK) {
    // A page at a time, each read and each delete a transaction of its own,
    // so that other runs go on meanwhile.
    page.count = 0;
    page.size = 0;
    sqlite3_bind_blob(paths, 1, after != nullptr ? after : "", static_cast<int>(after_size),
                      unowned);
    while ((result = sqlite3_step(paths)) == SQLITE_ROW) {
      if (!add_path(page, sqlite3_column_blob(paths, 0),
                    static_cast<std::size_t>(sqlite3_column_bytes(paths, 0)))) {
        result = SQLITE_NOMEM;
        break;
      }
    }
    sqlite3_reset(paths);
    if (result != SQLITE_DONE) {
      break;
    }
    more = page.count > 0;
    if (!more) {
      result = SQLITE_OK;
      break;
    }
    result = exec(db, "BEGIN IMMEDIATE");
    for (std::size_t i = 0; i < page.count && result == SQLITE_OK; ++i) {
      const char* path = page.bytes + page.offsets[i];
      if (!is_gone(path)) {
        continue;
      }
      const std::size_t size = page.offsets[i + 1] - page.offsets[i] - 1;
      sqlite3_bind_blob(remove, 1, path, static_cast<int>(size), unowned);
      const int step = sqlite3_step(remove);
      result = step == SQLITE_DONE ? SQLITE_OK : step;
      if (result == SQLITE_OK) {
        dropped += static_cast<std::uint64_t>(sqlite3_changes(db));
      }
      sqlite3_reset(remove);
    }
    if (result == SQLITE_OK) {
      result = exec(db, "COMMIT");
    }
    if (result != SQLITE_OK) {
      break;
    }
    // The next page starts after this one's last path.
    const std::size_t last = page.count - 1;
    const std::size_t size = page.offsets[last + 1] - page.offsets[last] - 1;
    char* kept = static_cast<char*>(std::realloc(after, size + 1));
    if (kept == nullptr) {
      result = SQLITE_NOMEM;
      break;
    }
    after = kept;
    std::memcpy(after, page.bytes + page.offsets[last], size);
    after_size = size;
  }
  if (result != SQLITE_OK && result != SQLITE_DONE) {
    error = sqlite_failure(db, result, cache->path, "cannot prune the cache", why, why_size);
    if (sqlite3_get_autocommit(db) == 0) {
      exec(db, "ROLLBACK");
    }
  }
  sqlite3_finalize(paths);
  sqlite3_finalize(remove);
  std::free(page.bytes);
  std::free(after);
  return error;
}

}  // namespace

namespace testing {

const std::int64_t racy_margin_ns = racy_margin;

void set_clock(filecode_cache* cache, Clock clock, void* context) noexcept {
  cache->clock = clock;
  cache->clock_context = context;
}

void declare_device(filecode_cache* cache, std::uint64_t device, bool has_change_times) noexcept {
  Locked locked(cache->devices_monitor);
  for (std::size_t i = 0; i < cache->device_count; ++i) {
    if (cache->devices[i].device == device) {
      cache->devices[i].has_change_times = has_change_times;
      return;
    }
  }
  if (cache->device_count < devices_known) {
    cache->devices[cache->device_count++] = {device, has_change_times};
  }
}

void set_busy_timeout(filecode_cache* cache, int milliseconds) noexcept {
  Locked writing(cache->writer_monitor);
  cache->busy_timeout_ms = milliseconds;
  sqlite3_busy_timeout(cache->writer, milliseconds);
}

int flush(filecode_cache* cache) noexcept {
  return filecode_cache_flush(cache, nullptr, 0);
}

}  // namespace testing

}  // namespace filecode::cache

using namespace filecode::cache;

extern "C" {

int filecode_cache_open(const char* path, filecode_cache** cache, char* why,
                        size_t why_size) noexcept {
  *cache = nullptr;
  return open_cache(path, cache, why, why_size);
}

#if defined(_WIN32)
int filecode_cache_open_w(const wchar_t* path, filecode_cache** cache, char* why,
                          size_t why_size) noexcept {
  *cache = nullptr;
  if (path == nullptr || path[0] == L'\0') {
    say(why, why_size, "the cache's path is empty");
    return FILECODE_CACHE_E_OTHER;
  }
  char* utf8 = utf8_of(path);
  if (utf8 == nullptr) {
    say(why, why_size, "the cache's path is not valid UTF-16");
    return FILECODE_CACHE_E_OTHER;
  }
  const int error = open_cache(utf8, cache, why, why_size);
  std::free(utf8);
  return error;
}
#endif

filecode_code_store filecode_cache_store(filecode_cache* cache, unsigned flags) noexcept {
  return make_store(cache, flags, false);
}

#if defined(_WIN32)
filecode_code_store filecode_cache_store_w(filecode_cache* cache, unsigned flags) noexcept {
  return make_store(cache, flags, true);
}
#endif

int filecode_cache_prune(filecode_cache* cache, uint64_t* dropped, char* why,
                         size_t why_size) noexcept {
  say(why, why_size, "%s", "");
  std::uint64_t count = 0;
  const int error = prune(cache, count, why, why_size);
  if (dropped != nullptr) {
    *dropped = count;
  }
  return error;
}

int filecode_cache_problem(filecode_cache* cache, char* why, size_t why_size) noexcept {
  return copy_problem(cache, why, why_size);
}

int filecode_cache_flush(filecode_cache* cache, char* why, size_t why_size) noexcept {
  flush_pending(cache);
  // A program that runs batch after batch: from now on its lookups see
  // other runs' entries too.
  {
    Locked locked(cache->remembered_monitor);
    forget_all(cache);
  }
  return copy_problem(cache, why, why_size);
}

int filecode_cache_close(filecode_cache* cache, char* why, size_t why_size) noexcept {
  if (cache == nullptr) {
    say(why, why_size, "%s", "");
    return FILECODE_CACHE_OK;
  }
  flush_pending(cache);
  const int error = copy_problem(cache, why, why_size);
  close_cache(cache);
  return error;
}

const char* filecode_cache_strerror(int error) noexcept {
  switch (error) {
    case FILECODE_CACHE_OK:
      return "success";
    case FILECODE_CACHE_E_FOREIGN:
      return "the file is not a cache of codes";
    case FILECODE_CACHE_E_NEWER:
      return "the cache was made by a newer version";
    case FILECODE_CACHE_E_REMOTE:
      return "the cache is on a network or FUSE file system";
    case FILECODE_CACHE_E_ACCESS:
      return "the cache cannot be created, opened or written";
    case FILECODE_CACHE_E_FULL:
      return "the disk is full";
    case FILECODE_CACHE_E_CORRUPT:
      return "the cache is damaged";
    case FILECODE_CACHE_E_BUSY:
      return "another run held the cache longer than the wait";
    case FILECODE_CACHE_E_NOMEM:
      return "memory ran out";
    case FILECODE_CACHE_E_OTHER:
      return "the cache failed";
    default:
      return "unknown error";
  }
}

unsigned filecode_cache_version(void) noexcept {
  return FILECODE_CACHE_VERSION_MAJOR * 10000U + FILECODE_CACHE_VERSION_MINOR * 100U +
         FILECODE_CACHE_VERSION_PATCH;
}

}  // extern "C"
