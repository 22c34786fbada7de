// The build's SQLite (SQLite::SQLite3) where the cache of codes uses it: the
// library that runs is the one compiled against, of the Debian version the
// build took, serialized; and a database under a non-ASCII name in WAL mode,
// which needs SQLite's shared memory, takes a writer's transaction while a
// second connection holds a snapshot.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"

namespace filecode {
namespace {

using testing::TempDir;

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// The name is UTF-8, which sqlite3_open_v2 takes on every system.
Database open(const std::string& path) {
  sqlite3* db = nullptr;
  const int status =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Database owned(db);
  if (status != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errstr(status);
    return nullptr;
  }
  // A checkpoint or a recovery by the other connection is waited for.
  sqlite3_busy_timeout(db, 10000);
  return owned;
}

Statement prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  return Statement(statement);
}

// The first column of the only row, as text.
std::string answer(sqlite3* db, const std::string& sql) {
  const Statement statement = prepare(db, sql);
  if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return {};
  }
  const unsigned char* text = sqlite3_column_text(statement.get(), 0);
  std::string value = text ? reinterpret_cast<const char*>(text) : "";
  EXPECT_EQ(sqlite3_step(statement.get()), SQLITE_DONE) << sql;
  return value;
}

void run(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (message ? message : sqlite3_errmsg(db));
  }
  sqlite3_free(message);
}

void insert(sqlite3* db, int first, int count) {
  const Statement statement = prepare(db, "INSERT INTO codes (path, code) VALUES (?1, ?2)");
  ASSERT_TRUE(statement);
  for (int row = first; row < first + count; ++row) {
    const std::string path = "folder/file-" + std::to_string(row);
    const std::string code = std::to_string(row * 7919);
    sqlite3_bind_text(statement.get(), 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement.get(), 2, code.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(statement.get()), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_reset(statement.get());
  }
}

TEST(Sqlite, TheLibraryIsTheOneCompiledAgainst) {
  EXPECT_STREQ(sqlite3_libversion(), SQLITE_VERSION);
  EXPECT_EQ(sqlite3_libversion_number(), SQLITE_VERSION_NUMBER);
  EXPECT_STREQ(sqlite3_sourceid(), SQLITE_SOURCE_ID);
#ifdef FILECODE_SQLITE_UPSTREAM_VERSION
  // Debian's libsqlite3-dev, or on Windows its source package, of the
  // version cmake/sqlite.cmake found.
  EXPECT_STREQ(SQLITE_VERSION, FILECODE_SQLITE_UPSTREAM_VERSION);
#endif
  // 1: serialized, a connection usable from any thread.
  EXPECT_EQ(sqlite3_threadsafe(), 1);
}

TEST(Sqlite, WalDatabaseUnderANonAsciiName) {
  const TempDir dir;
  const std::string name = "cache-r\xC3\xA9sum\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC.sqlite";
  const std::filesystem::path file = dir.path() / std::u8string(name.begin(), name.end());
  const std::u8string spelled = file.u8string();
  const std::string path(spelled.begin(), spelled.end());

  const Database writer = open(path);
  ASSERT_TRUE(writer);
  EXPECT_EQ(answer(writer.get(), "PRAGMA journal_mode=WAL"), "wal");
  run(writer.get(), "CREATE TABLE codes (path TEXT PRIMARY KEY, code TEXT NOT NULL)");
  run(writer.get(), "BEGIN IMMEDIATE");
  insert(writer.get(), 0, 1000);
  run(writer.get(), "COMMIT");
  // SQLite spelled the name as given: no file under another spelling.
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(file) += "-wal"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            3);  // the database, its -wal and its -shm

  const Database reader = open(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(answer(reader.get(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(answer(reader.get(), "SELECT code FROM codes WHERE path = 'folder/file-999'"),
            std::to_string(999 * 7919));
  // A reader's snapshot does not hold the writer off, and keeps its rows.
  run(reader.get(), "BEGIN");
  EXPECT_EQ(answer(reader.get(), "SELECT count(*) FROM codes"), "1000");
  run(writer.get(), "BEGIN IMMEDIATE");
  insert(writer.get(), 1000, 10);
  run(writer.get(), "COMMIT");
  EXPECT_EQ(answer(reader.get(), "SELECT count(*) FROM codes"), "1000");
  run(reader.get(), "COMMIT");
  EXPECT_EQ(answer(reader.get(), "SELECT count(*) FROM codes"), "1010");
  EXPECT_EQ(answer(reader.get(), "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace filecode
