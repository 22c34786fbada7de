// The cache of codes (libfilecode-cache), called as the streamed batch calls
// its store, and through its public functions: what it answers, what it
// trusts, what it refuses to open, and what two runs, a killed run, a full
// disk and a read-only folder leave.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/paths.hpp"
#include "cache/testing.hpp"
#include "filecode/cache.h"
#include "filecode/filecode.h"
#include "support/temp_dir.hpp"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// Defined with C linkage in the C99 source of these tests, so the interface test can check that a
// C program compiles against the cache header and sees the same constants.
extern "C" int cache_header_is_c99(void);

namespace {

namespace fs = std::filesystem;
using filecode::testing::TempDir;
namespace hooks = filecode::cache::testing;

// Nanoseconds in one second: every time in filecode_file_facts and on the test clock counts
// nanoseconds, so 3 * second is 3000000000.
constexpr std::int64_t second = 1000000000;
// A clock well past any file time the tests make up.
constexpr std::int64_t long_after = std::int64_t{2000000000} * second;
// The device the Cache wrapper declares trusted as soon as it opens, and the device facts_at puts
// every file on, so those entries are stored and served unless a test declares otherwise.
constexpr std::uint64_t trusted_device = 7;

// The clock hook handed to the cache: context is a Cache's atomic now, loaded on every call, so a
// test can move time between a store and a lookup, even while other threads read it.
std::int64_t read_clock(void* context) {
  return static_cast<const std::atomic<std::int64_t>*>(context)->load();
}

// A fixed code for n: n times a constant in 64-bit arithmetic, printed as 40 zero-padded uppercase
// hex digits, so n = 0 gives forty zeros; that is the form the cache keeps for FILECODE_SHA1,
// which refuses lowercase or 39 digits.
std::string code_for(std::uint64_t n) {
  char code[FILECODE_CODE_SIZE];
  std::snprintf(code, sizeof code, "%040llX", static_cast<unsigned long long>(n * 2654435761u));
  return code;
}

// The whole file as bytes, used to prove a refused or read-only open left it byte for byte the
// same; a file that cannot be opened gives an empty vector.
std::vector<unsigned char> bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An open cache with its store, its clock and its devices under the test's
// control.
class Cache {
 public:
  // A failed open is reported as a test failure but leaves cache_ null and the store empty; only
  // an opened cache gets the test clock, the trusted device and its store, taken with the given
  // flags such as FILECODE_CACHE_REFRESH.
  explicit Cache(const fs::path& path, unsigned flags = 0) {
    char why[512];
    const int error = filecode_cache_open(path.string().c_str(), &cache_, why, sizeof why);
    EXPECT_EQ(error, FILECODE_CACHE_OK) << why;
    if (cache_ != nullptr) {
      hooks::set_clock(cache_, read_clock, &now);
      hooks::declare_device(cache_, trusted_device, true);
      store_ = filecode_cache_store(cache_, flags);
    }
  }
  // Closing writes what is still pending, so tests that leave a block and open the cache again
  // rely on this; the result is dropped here, and tests that care call close() and read last_why.
  ~Cache() { close(); }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  filecode_cache* get() const { return cache_; }
  const filecode_code_store& store() const { return store_; }

  // What a lookup answers: the code, or "" for a miss.
  std::string lookup(const std::string& path, const filecode_file_facts& facts,
                     int kind = FILECODE_SHA1) const {
    // Preset to a marker, so a miss that still wrote into the buffer is caught; only a return of 1
    // counts as a hit.
    char code[FILECODE_CODE_SIZE] = "unchanged";
    if (store_.lookup(store_.context, kind, path.c_str(), &facts, code) != 1) {
      EXPECT_STREQ(code, "unchanged") << "a miss left the code alone";
      return "";
    }
    return code;
  }
  void put(const std::string& path, const filecode_file_facts& facts, const std::string& code,
           int kind = FILECODE_SHA1) const {
    store_.store(store_.context, kind, path.c_str(), &facts, code.c_str());
  }
  // Writes the pending batch now through the test hook and returns the cache's error code, such as
  // busy or full.
  int flush() const { return hooks::flush(cache_); }
  // cache_ is set to null so the destructor's later close gets null, which the interface test
  // shows is answered with FILECODE_CACHE_OK.
  int close() {
    char why[512] = "";
    const int error = filecode_cache_close(cache_, why, sizeof why);
    cache_ = nullptr;
    last_why = why;
    return error;
  }

  // The time read_clock reports; it starts at long_after so files facts_at dates 100 s earlier are
  // far past the racy margin, and it is atomic because lookups may run on many threads.
  std::atomic<std::int64_t> now{long_after};
  std::string last_why;

 private:
  filecode_cache* cache_ = nullptr;
  filecode_code_store store_{};
};

// Facts on the trusted device: size 4096 + inode, so each inode also has its own size, mtime at
// time and ctime 5 ns later; the default time is 100 s before the clock, far past a margin of at
// most 3 s.
filecode_file_facts facts_at(std::uint64_t inode, std::int64_t time = long_after - 100 * second) {
  return {trusted_device, inode, 4096 + inode, time, time + 5};
}

// The rows the database holds for path, read by SQLite itself.
int rows_for(const fs::path& database, const std::string& path) {
  // Opened read-only and read with SQLite itself, so what counts is what reached the file, not
  // what the cache holds in memory; -1 means the statement could not be prepared or stepped.
  sqlite3* db = nullptr;
  sqlite3_open_v2(database.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* count = nullptr;
  int rows = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM codes WHERE path = ?1", -1, &count, nullptr) ==
      SQLITE_OK) {
    // Bound as a blob: in SQLite a text value never compares equal to a blob, so the count finds
    // only paths kept as blobs.
    sqlite3_bind_blob(count, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(count) == SQLITE_ROW) {
      rows = sqlite3_column_int(count, 0);
    }
  }
  sqlite3_finalize(count);
  sqlite3_close(db);
  return rows;
}

// Opens read-write, making the file if it is absent, to forge foreign or newer databases; a failed
// ASSERT only returns from this function.
void run_sql(const fs::path& database, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.string().c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << message;
  sqlite3_free(message);
  sqlite3_close(db);
}

// A successful open is closed at once; a failed one must leave the handle null and say why, and
// the error code is returned either way.
int open_error(const fs::path& path, std::string* why_out = nullptr) {
  filecode_cache* cache = nullptr;
  char why[512] = "";
  const int error = filecode_cache_open(path.string().c_str(), &cache, why, sizeof why);
  if (error == FILECODE_CACHE_OK) {
    EXPECT_NE(cache, nullptr);
    filecode_cache_close(cache, nullptr, 0);
  } else {
    EXPECT_EQ(cache, nullptr);
    EXPECT_NE(why[0], '\0') << "a failed open says why";
  }
  if (why_out != nullptr) {
    *why_out = why;
  }
  return error;
}

// --- What a lookup answers ---------------------------------------------------

TEST(CacheEntries, AnswerOnlyWhenEveryFactIsTheSame) {
  const TempDir dir;
  const fs::path database = dir.path() / "codes.db";
  const std::string path = "/srv/data/file";
  const filecode_file_facts facts = facts_at(11);
  const std::string sha1 = code_for(1);
  const std::string crc64 = "11051210869376104954";
  {
    Cache cache(database);
    // A second trusted device, so the "device" case below misses because the fact differs, not
    // because the new device is untrusted.
    hooks::declare_device(cache.get(), trusted_device + 1, true);
    cache.put(path, facts, sha1);
    cache.put(path, facts, crc64, FILECODE_CRC64);
    // Two stores do not fill a batch, so both are still pending, and a lookup, which answers only
    // from what is written, misses.
    EXPECT_EQ(cache.lookup(path, facts), "") << "nothing is written before the batch";
    ASSERT_EQ(cache.flush(), FILECODE_CACHE_OK);
    EXPECT_EQ(cache.lookup(path, facts), sha1);
    EXPECT_EQ(cache.lookup(path, facts, FILECODE_CRC64), crc64);

    struct Case {
      const char* what;
      void (*change)(filecode_file_facts&);
    };
    // Each case changes one fact, and every one must miss for both kinds: the 2^32 step catches a
    // size compared in 32 bits, the swap catches two times compared as a set rather than each in
    // its place.
    const Case cases[] = {
        {"device", [](filecode_file_facts& f) { f.device += 1; }},
        {"inode", [](filecode_file_facts& f) { f.inode += 1; }},
        {"size", [](filecode_file_facts& f) { f.size += 1; }},
        {"size, by 2^32", [](filecode_file_facts& f) { f.size += std::uint64_t{1} << 32; }},
        {"mtime by 1 ns", [](filecode_file_facts& f) { f.mtime_ns += 1; }},
        {"mtime back by 1 ns", [](filecode_file_facts& f) { f.mtime_ns -= 1; }},
        {"ctime by 1 ns", [](filecode_file_facts& f) { f.ctime_ns += 1; }},
        {"mtime and ctime swapped",
         [](filecode_file_facts& f) { std::swap(f.mtime_ns, f.ctime_ns); }},
    };
    for (const Case& c : cases) {
      filecode_file_facts changed = facts;
      c.change(changed);
      EXPECT_EQ(cache.lookup(path, changed), "") << c.what;
      EXPECT_EQ(cache.lookup(path, changed, FILECODE_CRC64), "") << c.what;
    }
    // Longer, shorter, a parent and a different case: paths are compared as exact bytes.
    for (const char* other : {"/srv/data/file2", "/srv/data/fil", "/srv/data", "/srv/Data/file"}) {
      EXPECT_EQ(cache.lookup(other, facts), "") << other;
    }
    // Kind 3 is neither SHA-1 nor CRC-64, so nothing is ever stored or found under it.
    EXPECT_EQ(cache.lookup(path, facts, 3), "") << "an unknown kind";
    EXPECT_EQ(cache.close(), FILECODE_CACHE_OK) << cache.last_why;
  }
  // Kept across runs.
  Cache again(database);
  // A fresh open of the same file answers both kinds, so the entries were written by the flush and
  // the close.
  EXPECT_EQ(again.lookup(path, facts), sha1);
  EXPECT_EQ(again.lookup(path, facts, FILECODE_CRC64), crc64);
}

// One entry per path and kind: the later store replaces the earlier one, whose facts then miss
// even though they were stored.
TEST(CacheEntries, TheLastStoreOfAPathWins) {
  const TempDir dir;
  Cache cache(dir.path() / "codes.db");
  const filecode_file_facts before = facts_at(1);
  filecode_file_facts after = before;
  after.mtime_ns += second;
  after.ctime_ns += second;
  cache.put("/f", before, code_for(1));
  cache.put("/f", after, code_for(2));
  ASSERT_EQ(cache.flush(), FILECODE_CACHE_OK);
  EXPECT_EQ(cache.lookup("/f", before), "");
  EXPECT_EQ(cache.lookup("/f", after), code_for(2));
}

// Codes that do not fit their kind are dropped at store time: empty, 39 digits, lowercase hex for
// SHA-1, 21 digits or a letter for CRC-64, and kind 0; after the flush no row exists for the path.
TEST(CacheEntries, OnlyCodesOfTheirKindAreKept) {
  const TempDir dir;
  const fs::path database = dir.path() / "codes.db";
  Cache cache(database);
  const filecode_file_facts facts = facts_at(1);
  const std::pair<int, const char*> refused[] = {
      {FILECODE_SHA1, ""},
      {FILECODE_SHA1, "2181B3AF48EC4B2D257E80907DA1C8BEC164C81"},
      {FILECODE_SHA1, "2181b3af48ec4b2d257e80907da1c8bec164c81f"},
      {FILECODE_CRC64, "123456789012345678901"},
      {FILECODE_CRC64, "12a"},
      {0, "1"},
  };
  for (const auto& [kind, code] : refused) {
    cache.put("/f", facts, code, kind);
  }
  ASSERT_EQ(cache.flush(), FILECODE_CACHE_OK);
  EXPECT_EQ(rows_for(database, "/f"), 0);
}

// The first block's close writes the first code; a store taken with FILECODE_CACHE_REFRESH misses
// on lookup but still stores, and its close replaces the entry with the second code.
TEST(CacheEntries, RefreshLooksNothingUpAndWritesAgain) {
  const TempDir dir;
  const fs::path database = dir.path() / "codes.db";
  const filecode_file_facts facts = facts_at(1);
  {
    Cache cache(database);
    cache.put("/f", facts, code_for(1));
  }
  {
    Cache refresh(database, FILECODE_CACHE_REFRESH);
    EXPECT_EQ(refresh.lookup("/f", facts), "");
    refresh.put("/f", facts, code_for(2));
  }
  Cache cache(database);
  EXPECT_EQ(cache.lookup("/f", facts), code_for(2));
}

// A cache found empty when opened asks SQLite only about the paths stored
// through it: its own entries are found as soon as they are written,
// another run's only from its first flush on, or by a cache opened later.
TEST(CacheEntries, FoundEmptyLooksUpWhatItStoredUntilFlushed) {
  const TempDir dir;
  const fs::path database = dir.path() / "codes.db";
  const int written = 1024;  // a batch of stores, written as it fills
  Cache first(database);
  // Opened before anything was written, so this cache is found empty too.
  Cache second(database);
  for (int i = 0; i < written; ++i) {
    first.put("/f" + std::to_string(i), facts_at(i), code_for(i));
  }
  EXPECT_EQ(first.lookup("/f7", facts_at(7)), code_for(7)) << "its own entry, written";
  EXPECT_EQ(first.lookup("/g", facts_at(7)), "");
  // The second cache, found empty, asks SQLite only about paths it stored, and /f7 is not one of
  // them until it flushes.
  EXPECT_EQ(second.lookup("/f7", facts_at(7)), "") << "another's, before a flush";
  {
    // Opened once entries exist, so this cache asks SQLite about every path.
    Cache third(database);
    EXPECT_EQ(third.lookup("/f7", facts_at(7)), code_for(7)) << "opened with entries";
  }
  ASSERT_EQ(second.flush(), FILECODE_CACHE_OK);
  EXPECT_EQ(second.lookup("/f7", facts_at(7)), code_for(7)) << "another's, after a flush";
  // A sample every 97 entries checks that the first cache's full batch was written as a whole.
  for (int i = 0; i < written; i += 97) {
    const std::string path = "/f" + std::to_string(i);
    EXPECT_EQ(first.lookup(path, facts_at(i)), code_for(i)) << path;
  }
}

// --- Racily clean entries ----------------------------------------------------

TEST(CacheRacyEntries, TrustedOnlyOnceTheTimesAreAMarginOld) {
  // The margin must be at least FAT's two-second time step and no more than three seconds, which
  // the cases below rely on.
  ASSERT_GE(hooks::racy_margin_ns, 2 * second) << "covers FAT's two seconds";
  ASSERT_LE(hooks::racy_margin_ns, 3 * second);
  const std::int64_t margin = hooks::racy_margin_ns;
  const std::int64_t t = long_after - 1000 * second;
  // first_store is a clock at which storing leaves a racy entry, second_store the earliest clock
  // at which the entry is trusted: the newer of mtime and ctime plus the margin, so t + margin - 1
  // is one nanosecond too early and t + margin is enough.
  struct Case {
    const char* what;
    std::int64_t mtime, ctime;
    std::int64_t first_store;   // not trusted then
    std::int64_t second_store;  // trusted then
  };
  const Case cases[] = {
      {"1-second file system, stored within its second", t, t, t + second / 2, t + margin},
      {"1-second file system, a second later", t, t, t + second, t + margin},
      {"2-second file system, just before the margin", t, t, t + margin - 1, t + margin},
      {"2-second file system, two seconds later", t, t, t + 2 * second, t + margin + second},
      {"ctime newer than mtime", t - 100 * second, t, t + 1, t + margin},
      {"mtime newer than ctime", t, t - 100 * second, t + 1, t + margin},
      {"a time ahead of the clock", t + 5 * second, t, t, t + 5 * second + margin},
  };
  for (const Case& c : cases) {
    const TempDir dir;
    Cache cache(dir.path() / "codes.db");
    const filecode_file_facts facts{trusted_device, 1, 10, c.mtime, c.ctime};
    cache.now = c.first_store;
    cache.put("/f", facts, code_for(1));
    ASSERT_EQ(cache.flush(), FILECODE_CACHE_OK);
    // Looked up long after the margin, the entry still misses: whether it is racy is decided when
    // it is stored and stays with it.
    cache.now = c.second_store + 100 * second;
    EXPECT_EQ(cache.lookup("/f", facts), "") << c.what << ": a racy entry is not trusted";
    // The file read again, and stored again once it is old enough.
    cache.now = c.second_store;
    cache.put("/f", facts, code_for(1));
    ASSERT_EQ(cache.flush(), FILECODE_CACHE_OK);
    EXPECT_EQ(cache.lookup("/f", facts), code_for(1)) << c.what;
  }
}

TEST(CacheRacyEntries, ATimeAheadOfTheClockIsNeverServed) {
  const TempDir dir;
  Cache cache(dir.path() / "codes.db");
  const std::int64_t t = long_after - 1000 * second;
  const filecode_file_facts facts{trusted_device, 1, 10, t, t};
  // Stored 10 s after the file's times, past the margin, so the entry is trusted and served.
  cache.now = t + 10 * second;
  cache.put("/f", facts, code_for(1));
  ASSERT_EQ(cache.flush(), FILECODE_CACHE_OK);
  EXPECT_EQ(cache.lookup("/f", facts), code_for(1));
  cache.now = t - 1;  // the clock set back behind the file's times
  // The same trusted entry misses once the file's times are ahead of the clock.
  EXPECT_EQ(cache.lookup("/f", facts), "");
}

// --- Paths ---------------------------------------------------------------------

TEST(CachePaths, TidiedLexically) {
  using filecode::cache::PathStyle;
  struct Case {
    PathStyle style;
    const char* base;
    const char* path;
    // Each case gives a path style, the base to resolve a relative path against (null for none),
    // the path, and the result; an empty result means length 0.
    const char* expected;  // "" when it cannot be made absolute
  };
  // Rules the cases pin: "." and empty parts and trailing separators are dropped, ".." is kept, a
  // POSIX "//" start becomes "/", Windows drive letters are uppercased and "/" becomes "\", "\a"
  // takes the base's drive, "c:a" on the base's drive resolves against the base but "D:a" on
  // another drive cannot, and a "\\?\" path is kept as given.
  const Case cases[] = {
      {PathStyle::posix, "/w", "/a/b", "/a/b"},
      {PathStyle::posix, "/w", "a/b", "/w/a/b"},
      {PathStyle::posix, "/w/", "./a//b/", "/w/a/b"},
      {PathStyle::posix, "/w", "//a///./b/.", "/a/b"},
      {PathStyle::posix, "/w", "../a/./../b", "/w/../a/../b"},
      {PathStyle::posix, "/w", ".", "/w"},
      {PathStyle::posix, "/", ".", "/"},
      {PathStyle::posix, "/w", "/", "/"},
      {PathStyle::posix, "/w", ".hidden/..x", "/w/.hidden/..x"},
      {PathStyle::posix, nullptr, "a", ""},
      {PathStyle::posix, nullptr, "/a", "/a"},
      {PathStyle::windows, "C:\\w", "a/b", "C:\\w\\a\\b"},
      {PathStyle::windows, "c:\\w", "D:\\a\\.\\b\\", "D:\\a\\b"},
      {PathStyle::windows, "C:\\w", "d:/a//b", "D:\\a\\b"},
      {PathStyle::windows, "C:\\w", "\\a", "C:\\a"},
      {PathStyle::windows, "C:\\w", "c:a", "C:\\w\\a"},
      {PathStyle::windows, "C:\\w", "D:a", ""},
      {PathStyle::windows, "C:\\w", "..\\a", "C:\\w\\..\\a"},
      {PathStyle::windows, "C:\\", ".", "C:\\"},
      {PathStyle::windows, "C:\\w", "\\\\server\\share\\.\\x", "\\\\server\\share\\x"},
      {PathStyle::windows, "\\\\server\\share\\w", "a", "\\\\server\\share\\w\\a"},
      {PathStyle::windows, "\\\\server\\share\\w", "\\a", "\\\\server\\share\\a"},
      {PathStyle::windows, "C:\\w", "\\\\?\\C:\\a\\.\\b", "\\\\?\\C:\\a\\.\\b"},
      {PathStyle::windows, nullptr, "a", ""},
  };
  for (const Case& c : cases) {
    const std::size_t size = std::strlen(c.path);
    // path_room gives the buffer size from the two lengths, so every result, at most base plus
    // path, fits.
    std::vector<char> out(
        filecode::cache::path_room(c.base != nullptr ? std::strlen(c.base) : 0, size));
    const std::size_t length =
        filecode::cache::absolute_path(c.style, c.base, c.path, size, out.data());
    EXPECT_EQ(std::string(out.data(), length), c.expected) << c.base << " + " << c.path;
    EXPECT_EQ(length, std::strlen(c.expected));
  }
}

#if !defined(_WIN32)
TEST(CachePaths, RelativePathsFollowTheWorkingDirectoryOfTheStore) {
  const TempDir dir;
  const fs::path database = dir.path() / "codes.db";
  fs::create_directories(dir.path() / "sub" / "x");
  fs::create_directories(dir.path() / "elsewhere");
  const fs::path old_directory = fs::current_path();
  const std::string absolute = (dir.path() / "sub" / "f").string();
  const filecode_file_facts facts = facts_at(1);
  // The working directory is process-wide: the store taken below resolves relative paths against
  // it.
  fs::current_path(dir.path());
  {
    Cache cache(database);
    cache.put("sub/f", facts, code_for(1));
    ASSERT_EQ(cache.flush(), FILECODE_CACHE_OK);
    // Six spellings of one file, relative, with "." and doubled or trailing slashes, absolute, and
    // with a leading "//", all reach the same entry.
    for (const std::string& same :
         {std::string("sub/f"), std::string("./sub//f"), std::string("sub/./f/"), absolute,
          "/" + absolute, dir.path().string() + "//sub/./f"}) {
      EXPECT_EQ(cache.lookup(same, facts), code_for(1)) << same;
    }
    // ".." is left as it is: through a symbolic link it leads elsewhere.
    EXPECT_EQ(cache.lookup("sub/x/../f", facts), "");
    // Moved elsewhere, the first store still resolves "sub/f" against the directory it was taken
    // in.
    fs::current_path(dir.path() / "elsewhere");
    EXPECT_EQ(cache.lookup("sub/f", facts), code_for(1)) << "the store's directory, not today's";
    // A store taken now resolves against "elsewhere": "sub/f" misses, and "../sub/f" would name
    // the file only if ".." were resolved, which it is not.
    const filecode_code_store later = filecode_cache_store(cache.get(), 0);
    char code[FILECODE_CODE_SIZE];
    EXPECT_EQ(later.lookup(later.context, FILECODE_SHA1, "sub/f", &facts, code), 0);
    EXPECT_EQ(later.lookup(later.context, FILECODE_SHA1, "../sub/f", &facts, code), 0)
        << "no resolution of '..'";
    EXPECT_EQ(later.lookup(later.context, FILECODE_SHA1, absolute.c_str(), &facts, code), 1);
  }
  fs::current_path(old_directory);
}
#endif

// --- Files that are no cache of codes ----------------------------------------

void write_bytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
  // Truncates, so the file holds exactly these bytes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Sorted names in the folder, to prove a refused open left no journal or other file beside the
// database.
std::vector<std::string> folder_listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CacheRefuses, FilesThatAreNotACacheAreLeftAsTheyWere) {
  struct Case {
    const char* what;
    void (*make)(const fs::path&);
    int expected;
  };
  // Each case makes a file, then the open must fail with the expected code, name the path in its
  // reason, and leave both the file and the folder unchanged.
  const Case cases[] = {
      {"garbage",
       [](const fs::path& p) {
         std::vector<unsigned char> bytes(8192);
         for (std::size_t i = 0; i < bytes.size(); ++i) {
           bytes[i] = static_cast<unsigned char>(i * 131 + 7);
         }
         write_bytes(p, bytes);
       },
       FILECODE_CACHE_E_FOREIGN},
      {"a text file",
       [](const fs::path& p) {
         write_bytes(p, {'h', 'i', '\n'});
       },
       FILECODE_CACHE_E_FOREIGN},
      {"SQLite's magic and no more",
       [](const fs::path& p) {
         // The 15 letters and their NUL: the 16 bytes that open every SQLite file, and nothing
         // after them.
         const char magic[] = "SQLite format 3";
         write_bytes(p, std::vector<unsigned char>(magic, magic + 16));
       },
       FILECODE_CACHE_E_FOREIGN},
      {"another program's database",
       [](const fs::path& p) {
         // A real SQLite database with its own application id and table: opening it must not touch
         // it.
         run_sql(p,
                 "PRAGMA application_id = 305419896; CREATE TABLE mine (x); "
                 "INSERT INTO mine VALUES (42)");
       },
       FILECODE_CACHE_E_FOREIGN},
      {"another program's database in WAL mode",
       [](const fs::path& p) {
         // WAL mode, so the folder listing as well as the bytes shows whether the open wrote to
         // it.
         run_sql(p,
                 "PRAGMA journal_mode = WAL; CREATE TABLE mine (x); INSERT INTO mine VALUES (1)");
       },
       FILECODE_CACHE_E_FOREIGN},
      {"a database without marks, and a table named as ours",
       [](const fs::path& p) { run_sql(p, "CREATE TABLE codes (path BLOB)"); },
       FILECODE_CACHE_E_FOREIGN},
      {"a cache of a newer format",
       [](const fs::path& p) {
         { Cache made(p); }
         // A real cache whose user_version is raised to 2 is refused as newer, not as foreign.
         run_sql(p, "PRAGMA user_version = 2");
       },
       FILECODE_CACHE_E_NEWER},
  };
  for (const Case& c : cases) {
    const TempDir dir;
    const fs::path path = dir.path() / "codes.db";
    c.make(path);
    // Bytes and listing are taken after the file is made, so only the open's own effect is
    // compared.
    const std::vector<unsigned char> before = bytes_of(path);
    const std::vector<std::string> listing = folder_listing(dir.path());
    std::string why;
    EXPECT_EQ(open_error(path, &why), c.expected) << c.what << ": " << why;
    EXPECT_NE(why.find(path.string()), std::string::npos) << c.what << ": " << why;
    EXPECT_EQ(bytes_of(path), before) << c.what << ": changed";
    EXPECT_EQ(folder_listing(dir.path()), listing) << c.what << ": files made beside it";
  }
}

TEST(CacheRefuses, AFolderWhereTheFileShouldBe) {
  const TempDir dir;
  fs::create_directory(dir.path() / "codes.db");
  EXPECT_EQ(open_error(dir.path() / "codes.db"), FILECODE_CACHE_E_FOREIGN);
  // Missing folders on the way are made, even beneath a folder where a file was expected.
  EXPECT_EQ(open_error(dir.path() / "codes.db" / "x" / "y.db"), FILECODE_CACHE_OK)
      << "missing folders are made";
}

TEST(CacheRefuses, ADamagedDatabase) {
  const TempDir dir;
  const fs::path path = dir.path() / "codes.db";
  {
    Cache cache(path);
    // 2000 long paths, enough to make the file larger than 8192 bytes and so span several pages.
    for (std::uint64_t i = 0; i < 2000; ++i) {
      cache.put("/some/long/folder/name/file" + std::to_string(i), facts_at(i), code_for(i));
    }
  }
  // SQLite's header kept, every page after it garbage.
  std::vector<unsigned char> bytes = bytes_of(path);
  ASSERT_GT(bytes.size(), 8192u);
  // From byte 100 on, past SQLite's 100-byte database header, every byte is overwritten, so the
  // header still reads as SQLite and the open must find the damage and report it as corrupt.
  for (std::size_t i = 100; i < bytes.size(); ++i) {
    bytes[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  }
  write_bytes(path, bytes);
  std::string why;
  EXPECT_EQ(open_error(path, &why), FILECODE_CACHE_E_CORRUPT) << why;

  // The schema intact, the table's pages garbage: lookups miss, the problem
  // is told, nothing crashes.
  const fs::path second_path = dir.path() / "second.db";
  {
    Cache cache(second_path);
    for (std::uint64_t i = 0; i < 2000; ++i) {
      cache.put("/some/long/folder/name/file" + std::to_string(i), facts_at(i), code_for(i));
    }
  }
  bytes = bytes_of(second_path);
  // From byte 8192 on is garbage, with pages counted as 4096 bytes, so the first two stay whole.
  const std::size_t page = 4096;
  for (std::size_t i = 2 * page; i < bytes.size(); ++i) {
    bytes[i] = static_cast<unsigned char>((i * 2654435761u) >> 11);
  }
  write_bytes(second_path, bytes);
  filecode_cache* cache = nullptr;
  char text[512];
  // Either the open finds the damage, or it opens and the damage shows later: any hit must then
  // carry the right code, and the cache must report the problem as corrupt.
  const int opened = filecode_cache_open(second_path.string().c_str(), &cache, text, sizeof text);
  if (opened == FILECODE_CACHE_OK) {
    // Opened without the wrapper, so the device must be declared trusted here or every lookup
    // would miss whatever the pages hold.
    hooks::declare_device(cache, trusted_device, true);
    const filecode_code_store store = filecode_cache_store(cache, 0);
    char code[FILECODE_CODE_SIZE];
    for (std::uint64_t i = 0; i < 2000; i += 97) {
      const std::string name = "/some/long/folder/name/file" + std::to_string(i);
      const filecode_file_facts facts = facts_at(i);
      if (store.lookup(store.context, FILECODE_SHA1, name.c_str(), &facts, code) == 1) {
        EXPECT_EQ(code, code_for(i));
      }
    }
    EXPECT_EQ(filecode_cache_problem(cache, text, sizeof text), FILECODE_CACHE_E_CORRUPT);
    filecode_cache_close(cache, nullptr, 0);
  } else {
    EXPECT_EQ(opened, FILECODE_CACHE_E_CORRUPT) << text;
  }
}

// --- Devices whose times tell nothing ----------------------------------------

TEST(CacheDevices, FilesOnAnUntrustedDeviceAreNeverStoredNorServed) {
  const TempDir dir;
  const fs::path database = dir.path() / "codes.db";
  const std::uint64_t fat = 99;
  const filecode_file_facts on_fat{fat, 1, 10, long_after - 100 * second,
                                   long_after - 100 * second};
  {
    Cache cache(database);
    // Declared untrusted before the store, so the store is dropped and no row reaches the file.
    hooks::declare_device(cache.get(), fat, false);
    cache.put("/mnt/fat/f", on_fat, code_for(1));
    ASSERT_EQ(cache.flush(), FILECODE_CACHE_OK);
    EXPECT_EQ(rows_for(database, "/mnt/fat/f"), 0);
    hooks::declare_device(cache.get(), fat, true);
    cache.put("/mnt/fat/f", on_fat, code_for(1));
    ASSERT_EQ(cache.flush(), FILECODE_CACHE_OK);
    EXPECT_EQ(cache.lookup("/mnt/fat/f", on_fat), code_for(1));
  }
  Cache cache(database);
  // Reopened with the device untrusted again: the row stored while it was trusted exists but is
  // not served.
  hooks::declare_device(cache.get(), fat, false);
  EXPECT_EQ(cache.lookup("/mnt/fat/f", on_fat), "") << "an entry there is not served";
}

#if !defined(_WIN32)
filecode_file_facts facts_of(const fs::path& path) {
  struct stat about {};
  EXPECT_EQ(::stat(path.c_str(), &about), 0) << path;
  // Real stat facts, each time joined into nanoseconds as seconds times 1e9 plus the nanosecond
  // part.
  return {static_cast<std::uint64_t>(about.st_dev), static_cast<std::uint64_t>(about.st_ino),
          static_cast<std::uint64_t>(about.st_size),
          std::int64_t{about.st_mtim.tv_sec} * second + about.st_mtim.tv_nsec,
          std::int64_t{about.st_ctim.tv_sec} * second + about.st_ctim.tv_nsec};
}

TEST(CacheDevices, TheFileSystemIsAskedOnFirstSightOfADevice) {
  const TempDir dir;
  const fs::path database = dir.path() / "codes.db";
  const std::string file = dir.write_file("f", "abc");
  const filecode_file_facts facts = facts_of(file);
  filecode_file_facts elsewhere = facts;
  elsewhere.device += 1000;  // not where a stat of the path finds it
  Cache cache(database);
  // 10 s past the file's change time, beyond the margin, so a store with the real facts is
  // trusted.
  cache.now = facts.ctime_ns + 10 * second;
  // Two stores for one path, the first on a device the path is not on; after the flush exactly one
  // row exists, and only the real facts find it.
  cache.put(file, elsewhere, code_for(2));
  cache.put(file, facts, code_for(1));
  ASSERT_EQ(cache.flush(), FILECODE_CACHE_OK);
  // The test folder's file system (a local disk, tmpfs) has real change times.
  EXPECT_EQ(rows_for(database, file), 1);
  EXPECT_EQ(cache.lookup(file, facts), code_for(1));
  EXPECT_EQ(cache.lookup(file, elsewhere), "");
}
#endif

// --- Pruning -----------------------------------------------------------------

#if !defined(_WIN32)
TEST(CachePrune, DropsExactlyTheEntriesOfFilesThatAreGone) {
  const TempDir dir;
  const fs::path database = dir.path() / "codes.db";
  fs::create_directories(dir.path() / "gone_folder");
  std::vector<std::string> kept;
  std::vector<std::string> gone;
  for (int i = 0; i < 6; ++i) {
    kept.push_back(dir.write_file("kept" + std::to_string(i), "x"));
  }
  const std::string plain = dir.write_file("plain", "x");
  gone.push_back(dir.write_file("removed", "x"));
  gone.push_back(dir.write_file("gone_folder/inside", "x"));
  // Opening a path beneath a regular file fails with ENOTDIR, and such a path counts as gone like
  // a missing one.
  gone.push_back(plain + "/under_a_file");  // ENOTDIR
  Cache cache(database);
  const filecode_file_facts facts = facts_at(1);
  // Counts rows, two per gone path, one for each kind, so three gone paths give 6.
  std::uint64_t entries_gone = 0;
  for (const std::string& path : kept) {
    cache.put(path, facts, code_for(1));
    cache.put(path, facts, "123", FILECODE_CRC64);
  }
  for (const std::string& path : gone) {
    cache.put(path, facts, code_for(1));
    cache.put(path, facts, "123", FILECODE_CRC64);
    entries_gone += 2;
  }
  // "/" always exists, so its single row must survive the prune.
  cache.put("/", facts, code_for(1));  // a path that exists, whatever it is
  fs::remove(dir.path() / "removed");
  fs::remove_all(dir.path() / "gone_folder");
  // Preset to a value no prune here should give, so a count left unset is caught.
  std::uint64_t dropped = 12345;
  char why[512];
  ASSERT_EQ(filecode_cache_prune(cache.get(), &dropped, why, sizeof why), FILECODE_CACHE_OK) << why;
  EXPECT_EQ(dropped, entries_gone);
  for (const std::string& path : gone) {
    EXPECT_EQ(rows_for(database, path), 0) << path;
  }
  for (const std::string& path : kept) {
    EXPECT_EQ(rows_for(database, path), 2) << path;
    EXPECT_EQ(cache.lookup(path, facts), code_for(1));
  }
  EXPECT_EQ(rows_for(database, "/"), 1);
  // A null count is accepted; the prune after it finds nothing left to drop, so the count is 0.
  ASSERT_EQ(filecode_cache_prune(cache.get(), nullptr, why, sizeof why), FILECODE_CACHE_OK);
  ASSERT_EQ(filecode_cache_prune(cache.get(), &dropped, why, sizeof why), FILECODE_CACHE_OK);
  EXPECT_EQ(dropped, 0u);
}

TEST(CachePrune, WalksMoreEntriesThanAPage) {
  const TempDir dir;
  const fs::path database = dir.path() / "codes.db";
  Cache cache(database);
  const filecode_file_facts facts = facts_at(1);
  for (int i = 0; i < 3000; ++i) {
    // 3000 absent paths, every one dropped, so the prune must walk past however many rows it reads
    // at a time.
    cache.put(dir.path().string() + "/absent" + std::to_string(i), facts, code_for(1));
  }
  std::uint64_t dropped = 0;
  char why[512];
  ASSERT_EQ(filecode_cache_prune(cache.get(), &dropped, why, sizeof why), FILECODE_CACHE_OK) << why;
  EXPECT_EQ(dropped, 3000u);
}
#endif

// --- Several runs, and a killed one ------------------------------------------

#if !defined(_WIN32)
// Stores entries first..last (codes from their numbers), in the batches the
// cache writes; returns the process's exit status.
int store_range(const fs::path& database, std::uint64_t first, std::uint64_t last,
                int notify = -1) {
  // 3 means the child could not open the cache at all.
  Cache cache(database);
  if (cache.get() == nullptr) {
    return 3;
  }
  for (std::uint64_t i = first; i <= last; ++i) {
    cache.put("/tree/" + std::to_string(i), facts_at(i), code_for(i));
    // With a pipe, every 500th entry is flushed before its number is sent, so a number read by the
    // parent is already committed; 500 itself, for example, is sent only after entries 0 to 500
    // were written.
    if (notify >= 0 && i % 500 == 0) {
      if (cache.flush() != FILECODE_CACHE_OK) {
        return 4;
      }
      const std::uint64_t done = i;
      if (write(notify, &done, sizeof done) != sizeof done) {
        return 5;
      }
    }
  }
  // 0 only when the close, which writes the last batch, succeeded.
  return cache.close() == FILECODE_CACHE_OK ? 0 : 6;
}

TEST(CacheRuns, TwoProcessesStoringAtOnce) {
  const TempDir dir;
  const fs::path database = dir.path() / "codes.db";
  // Overlapping ranges, both making the cache.
  const std::pair<std::uint64_t, std::uint64_t> ranges[] = {{0, 14999}, {10000, 24999}};
  std::vector<pid_t> children;
  for (const auto& [first, last] : ranges) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // _exit leaves the child without running the parent's test teardown or exit handlers.
      _exit(store_range(database, first, last));
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  Cache cache(database);
  std::uint64_t missing = 0;
  // Every one of the 25000 entries, from either process, must hit with its own code.
  for (std::uint64_t i = 0; i < 25000; ++i) {
    missing += cache.lookup("/tree/" + std::to_string(i), facts_at(i)) == code_for(i) ? 0 : 1;
  }
  EXPECT_EQ(missing, 0u);
}

TEST(CacheRuns, ARunKilledWhileWritingLeavesACacheThatOpens) {
  const TempDir dir;
  const fs::path database = dir.path() / "codes.db";
  std::uint64_t committed = 0;
  for (int round = 0; round < 3; ++round) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_ends[0]);
      // A range the child never finishes before it is killed; each of the three rounds starts
      // again from 0 on the same file.
      _exit(store_range(database, 0, 1u << 30, pipe_ends[1]));
    }
    // The parent closes its write end, so a read ends instead of blocking if the child dies early.
    close(pipe_ends[1]);
    // Killed a few batches in, while it goes on storing.
    std::uint64_t done = 0;
    // Reads 4, 5, then 6 reports, keeping the last one, the highest entry known to be committed.
    for (int batches = 0; batches < 4 + round; ++batches) {
      ASSERT_EQ(read(pipe_ends[0], &done, sizeof done), static_cast<ssize_t>(sizeof done));
    }
    // SIGKILL gives the child no chance to close or flush.
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    close(pipe_ends[0]);
    committed = std::max(committed, done);
  }
  Cache cache(database);
  ASSERT_NE(cache.get(), nullptr);
  // Everything up to the highest committed entry must be found; past it, a hit is allowed, since a
  // batch may have landed unreported, but it must still carry the right code.
  for (std::uint64_t i = 0; i <= committed + 3000; ++i) {
    const std::string answer = cache.lookup("/tree/" + std::to_string(i), facts_at(i));
    if (i <= committed) {
      EXPECT_EQ(answer, code_for(i)) << i << " was committed";
    } else if (!answer.empty()) {
      EXPECT_EQ(answer, code_for(i)) << i;
    }
  }
  // The cache left by the killed runs must still take and serve new entries.
  cache.put("/after", facts_at(1), code_for(1));
  EXPECT_EQ(cache.flush(), FILECODE_CACHE_OK);
  EXPECT_EQ(cache.lookup("/after", facts_at(1)), code_for(1));
}
#endif

TEST(CacheRuns, AnotherRunHoldingTheLockCostsEntriesNotCodes) {
  const TempDir dir;
  const fs::path database = dir.path() / "codes.db";
  { Cache made(database); }
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(database.string().c_str(), &other), SQLITE_OK);
  // Takes SQLite's write lock and holds it until the rollback below.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  {
    Cache cache(database);
    // A 100 ms wait, so the flush gives up on the lock quickly.
    hooks::set_busy_timeout(cache.get(), 100);
    cache.put("/f", facts_at(1), code_for(1));
    EXPECT_EQ(cache.flush(), FILECODE_CACHE_E_BUSY);
    char why[512];
    EXPECT_EQ(filecode_cache_problem(cache.get(), why, sizeof why), FILECODE_CACHE_E_BUSY);
    EXPECT_NE(std::string(why).find("another run"), std::string::npos) << why;
    cache.put("/g", facts_at(2), code_for(2));  // dropped: the problem is known
    // Close reports the same problem, and its reason is kept in last_why.
    EXPECT_EQ(cache.close(), FILECODE_CACHE_E_BUSY);
    EXPECT_FALSE(cache.last_why.empty());
  }
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  Cache cache(database);
  // Neither entry was written: a busy cache loses its pending entries, and later lookups simply
  // miss, so files are read again rather than given wrong codes.
  EXPECT_EQ(cache.lookup("/f", facts_at(1)), "");
  EXPECT_EQ(cache.lookup("/g", facts_at(2)), "");
}

// --- Many threads at once ----------------------------------------------------

TEST(CacheThreads, LookupsAndStoresOnManyThreadsAtOnce) {
  const TempDir dir;
  Cache cache(dir.path() / "codes.db");
  constexpr std::uint64_t files = 4000;
  constexpr int threads = 8;
  std::atomic<std::uint64_t> wrong{0};
  std::atomic<std::uint64_t> hits{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int pass = 0; pass < 3; ++pass) {
        for (std::uint64_t n = 0; n < files; ++n) {
          // 7 and 4000 share no factor, so n * 7 mod 4000 visits each file once per pass, each
          // thread starting elsewhere: thread 1 begins at 997.
          const std::uint64_t i = (n * 7 + static_cast<std::uint64_t>(t) * 997) % files;
          const std::string path = "/tree/" + std::to_string(i);
          const std::string answer = cache.lookup(path, facts_at(i));
          // A miss stores the code, as the batch would after reading the file; a hit must match.
          if (answer.empty()) {
            cache.put(path, facts_at(i), code_for(i));
          } else {
            hits += 1;
            wrong += answer == code_for(i) ? 0 : 1;
          }
        }
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GT(hits.load(), 0u) << "batches were written while lookups ran";
  // After the last flush every file must hit.
  ASSERT_EQ(cache.flush(), FILECODE_CACHE_OK);
  for (std::uint64_t i = 0; i < files; ++i) {
    ASSERT_EQ(cache.lookup("/tree/" + std::to_string(i), facts_at(i)), code_for(i)) << i;
  }
}

// --- Read-only places and full disks -----------------------------------------

#if defined(__linux__)
// A small tmpfs of the test's own, as root; unmounted at the end.
class SmallFileSystem {
 public:
  // Mounts a tmpfs with the given options where the test asks; mounted_ records whether that
  // worked.
  SmallFileSystem(const fs::path& where, const char* options) : where_(where) {
    fs::create_directories(where);
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, options) == 0;
  }
  // Detached, so an open file still inside does not stop the unmount.
  ~SmallFileSystem() {
    if (mounted_) {
      ::umount2(where_.c_str(), MNT_DETACH);
    }
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  // Remounts the same tmpfs read-only in place.
  bool make_read_only() const {
    return ::mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  fs::path where_;
  bool mounted_ = false;
};

TEST(CacheRefuses, AReadOnlyFileSystemOrFolder) {
  const TempDir dir;
  const fs::path place = dir.path() / "place";
  std::unique_ptr<SmallFileSystem> mounted;
  // As root a small tmpfs is mounted and later made read-only; otherwise the folder itself loses
  // write permission, keeping read and search.
  if (geteuid() == 0) {
    mounted = std::make_unique<SmallFileSystem>(place, "size=4m");
    if (!mounted->mounted()) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
  } else {
    fs::create_directories(place);
  }
  const fs::path existing = place / "existing.db";
  {
    // The existing cache is made while the place is still writable.
    Cache cache(existing);
    cache.put("/f", facts_at(1), code_for(1));
  }
  const std::vector<unsigned char> before = bytes_of(existing);
  if (mounted) {
    ASSERT_TRUE(mounted->make_read_only()) << std::strerror(errno);
  } else {
    fs::permissions(place, fs::perms::owner_read | fs::perms::owner_exec);
  }
  std::string why;
  // A new file, a new file in a folder yet to be made, and an existing cache must all be refused
  // as access errors, and the existing file must stay unchanged.
  EXPECT_EQ(open_error(place / "new.db", &why), FILECODE_CACHE_E_ACCESS) << why;
  EXPECT_EQ(open_error(place / "sub" / "new.db", &why), FILECODE_CACHE_E_ACCESS) << why;
  EXPECT_EQ(open_error(existing, &why), FILECODE_CACHE_E_ACCESS) << why;
  EXPECT_EQ(bytes_of(existing), before);
  if (!mounted) {
    // Write permission is given back, so the temporary folder can be removed.
    fs::permissions(place, fs::perms::owner_all);
  }
}

TEST(CacheRefuses, AFullDiskCostsEntriesAndTellsWhy) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a small file system of the test's own needs root";
  }
  const TempDir dir;
  const fs::path place = dir.path() / "small";
  SmallFileSystem small(place, "size=256k");
  if (!small.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  const fs::path database = place / "codes.db";
  // A 200-character folder name makes every path long, so 256 KiB fills in fewer entries.
  const std::string folder(200, 'd');
  std::uint64_t stored = 0;
  {
    Cache cache(database);
    ASSERT_NE(cache.get(), nullptr);
    // Each turn flushes and then stores 100 more; if the flush with stored at S fails, entries S -
    // 100 to S - 1 were in the failed batch and everything below was written.
    for (stored = 0; stored < 20000 && cache.flush() == FILECODE_CACHE_OK; stored += 100) {
      for (std::uint64_t i = stored; i < stored + 100; ++i) {
        cache.put("/" + folder + "/" + std::to_string(i), facts_at(i), code_for(i));
      }
    }
    char why[512];
    EXPECT_EQ(filecode_cache_problem(cache.get(), why, sizeof why), FILECODE_CACHE_E_FULL) << why;
    EXPECT_EQ(cache.close(), FILECODE_CACHE_E_FULL);
    EXPECT_NE(cache.last_why.find("full"), std::string::npos) << cache.last_why;
  }
  // At least two batches were written before the flush that failed.
  ASSERT_GT(stored, 100u) << "some batches were written before the disk was full";
  {
    // The batches written before are all there.
    filecode_cache* cache = nullptr;
    char why[512];
    const int error = filecode_cache_open(database.string().c_str(), &cache, why, sizeof why);
    // Reopening on the full disk may itself report full, but must still give a cache that answers.
    ASSERT_TRUE(error == FILECODE_CACHE_OK || error == FILECODE_CACHE_E_FULL) << why;
    if (cache != nullptr) {
      // A captureless lambda converts to the clock's function pointer; it returns a fixed
      // long_after, past the margin of every entry.
      hooks::set_clock(
          cache, [](void*) { return long_after; }, nullptr);
      hooks::declare_device(cache, trusted_device, true);
      const filecode_code_store store = filecode_cache_store(cache, 0);
      char code[FILECODE_CODE_SIZE];
      // Checks every 37th entry among those written before the failed batch, which must all hit.
      for (std::uint64_t i = 0; i + 100 < stored; i += 37) {
        const std::string path = "/" + folder + "/" + std::to_string(i);
        const filecode_file_facts facts = facts_at(i);
        ASSERT_EQ(store.lookup(store.context, FILECODE_SHA1, path.c_str(), &facts, code), 1) << i;
        EXPECT_EQ(code, code_for(i));
      }
      filecode_cache_close(cache, nullptr, 0);
    }
  }
  // A new cache on the full disk.
  std::ofstream filler(place / "filler", std::ios::binary);
  const std::vector<char> block(4096, 'x');
  // Writes 4 KiB blocks until one fails, filling what the disk has left.
  while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
  filler.close();
  std::string why;
  const int error = open_error(place / "new.db", &why);
  EXPECT_EQ(error, FILECODE_CACHE_E_FULL) << why;
}
#endif

// --- The public functions' texts ---------------------------------------------

TEST(CacheInterface, VersionAndErrorTexts) {
  EXPECT_EQ(cache_header_is_c99(), 1);
  // The version number the library reports, as a single integer.
  EXPECT_EQ(filecode_cache_version(), 10000u);
  std::vector<std::string> texts;
  // Codes run from FILECODE_CACHE_OK down to FILECODE_CACHE_E_OTHER, which the C99 check pins at
  // -9; each must have a text of its own, none empty or shared.
  for (int error = FILECODE_CACHE_OK; error >= FILECODE_CACHE_E_OTHER; --error) {
    const char* text = filecode_cache_strerror(error);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(text[0], '\0');
    for (const std::string& other : texts) {
      EXPECT_NE(other, text) << error;
    }
    texts.emplace_back(text);
  }
  // Codes outside that range, below or above, share one fallback text.
  EXPECT_STREQ(filecode_cache_strerror(-10), "unknown error");
  EXPECT_STREQ(filecode_cache_strerror(1), "unknown error");
  EXPECT_EQ(filecode_cache_close(nullptr, nullptr, 0), FILECODE_CACHE_OK);
  // Preset to a non-null value, so the test sees that a failed open sets the handle back to null.
  filecode_cache* cache = reinterpret_cast<filecode_cache*>(1);
  char why[8];
  // An empty path fails as another error, and its reason is cut to fit 8 bytes, NUL included.
  EXPECT_EQ(filecode_cache_open("", &cache, why, sizeof why), FILECODE_CACHE_E_OTHER);
  EXPECT_EQ(cache, nullptr);
  EXPECT_LT(std::strlen(why), sizeof why) << "why is cut to its room";
}

// --- Through the streamed batch ----------------------------------------------

struct BatchRun {
  // paths are handed out in order by next_path; codes and from_store are filled by the index each
  // result carries.
  std::vector<std::string> paths;
  std::size_t next = 0;
  std::vector<std::string> codes;
  std::vector<unsigned> from_store;
};

// Gives the next path and 1, or 0 once every path was given.
int next_path(void* context, const char** path) {
  BatchRun& run = *static_cast<BatchRun*>(context);
  if (run.next == run.paths.size()) {
    return 0;
  }
  *path = run.paths[run.next++].c_str();
  return 1;
}

// With FILECODE_OUTCOMES set the result is read as a filecode_outcome to get from_store; a null
// result is ignored, and 0 is returned either way.
int take_outcome(void* context, const filecode_result* result) {
  if (result == nullptr) {
    return 0;
  }
  BatchRun& run = *static_cast<BatchRun*>(context);
  const auto* outcome = reinterpret_cast<const filecode_outcome*>(result);
  run.codes[result->index] = result->code;
  run.from_store[result->index] = outcome->from_store;
  return 0;
}

TEST(CacheBatch, UnchangedFilesComeFromTheCache) {
  const TempDir dir;
  const fs::path database = dir.path() / "codes.db";
  BatchRun run;
  run.paths = {dir.write_file("a", "abc"), dir.write_file("b", "123456789"),
               dir.write_file("c", "")};
  // The SHA-1 codes of the three files' contents, "abc", "123456789" and empty, in uppercase hex.
  const std::vector<std::string> expected = {"A9993E364706816ABA3E25717850C26C9CD0D89D",
                                             "F7C3BC1D808E04732ADF679965CCC34CA7AE3441",
                                             "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"};
  const auto run_batch = [&](Cache& cache) {
    run.next = 0;
    run.codes.assign(run.paths.size(), "");
    // Preset to 9, so an outcome that never came is caught.
    run.from_store.assign(run.paths.size(), 9);
    filecode_stream_options options{};
    options.size = sizeof options;
    // Results in path order, file facts checked, and full outcomes with from_store; the store is
    // the cache's own.
    options.flags = FILECODE_IN_ORDER | FILECODE_CHECK_CHANGES | FILECODE_OUTCOMES;
    options.store = &cache.store();
    return filecode_file_codes_stream_opts(FILECODE_SHA1, next_path, take_outcome, &run, &options);
  };
  {
    Cache cache(database);
    // Past the margin of the files just written.
    cache.now = std::int64_t{std::time(nullptr) + 10} * second;
    const int status = run_batch(cache);
    if (status == FILECODE_E_OPTIONS) {
      GTEST_SKIP() << "this libfilecode's streamed batch takes no store yet";
    }
    ASSERT_EQ(status, FILECODE_OK);
    EXPECT_EQ(run.codes, expected);
    // The first run reads every file: none of the codes came from the store.
    EXPECT_EQ(run.from_store, std::vector<unsigned>(3, 0));
  }
  Cache cache(database);
  cache.now = std::int64_t{std::time(nullptr) + 10} * second;
  ASSERT_EQ(run_batch(cache), FILECODE_OK);
  EXPECT_EQ(run.codes, expected);
  // Opened again, the same batch takes all three codes from the cache.
  EXPECT_EQ(run.from_store, std::vector<unsigned>(3, 1));
}

}  // namespace
