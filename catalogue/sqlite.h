#ifndef TAVORIN_CATALOGUE_SQLITE_H
#define TAVORIN_CATALOGUE_SQLITE_H

// A thin layer over SQLite for the catalogue: a connection with the
// catalogue's durability settings and busy handling, prepared statements with
// typed binding, and transactions that roll back unless committed. Failures
// are thrown as CatalogueFailure, which the catalogue's public operations turn
// into a CatalogueError; nothing here is seen by front ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "catalogue/errors.h"

struct sqlite3;
struct sqlite3_stmt;

struct CatalogueFailure {
  CatalogueError error;
};

[[noreturn]] void throwCatalogueError(CatalogueErrorKind kind, const std::string& message);

class SqlConnection {
public:
  SqlConnection() = default;
  ~SqlConnection();
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;

  // Opens the file (created when `create`), or an in-memory database when
  // path is empty. A writer waiting for another writer gives up after
  // busyTimeout and the operation fails as busy; `onWait`, when set, is
  // called once per wait after the first second, so a front end can say why
  // it is waiting.
  void open(const std::string& path, bool create, std::chrono::milliseconds busyTimeout,
            std::function<void()> onWait);
  void close();
  bool isOpen() const { return db_ != nullptr; }
  const std::string& path() const { return path_; }
  sqlite3* handle() { return db_; }

  // The first bytes of the main database file, read through SQLite's own
  // file handle: a second descriptor of the file, once closed, would drop the
  // POSIX locks SQLite holds on it in this process. Returns the bytes read.
  size_t readHeader(char* buffer, size_t size);

  void exec(const char* sql);
  // The kind of an SQLite result code with the library's message for it.
  [[noreturn]] void raise(int rc, const char* doing);
  int64_t lastInsertRowid();
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int changes();

private:
  static int busyHandler(void* self, int count);

  sqlite3* db_ = nullptr;
  std::string path_;
  std::chrono::milliseconds busyTimeout_{0};
  std::chrono::steady_clock::time_point waitStart_;
  bool waitNoted_ = false;
  std::function<void()> onWait_;
};

class SqlStatement {
public:
  SqlStatement(SqlConnection& connection, const char* sql);
  ~SqlStatement();
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;

  // Parameters count from 1, as in SQL.
  SqlStatement& bind(int index, int64_t value);
  SqlStatement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  SqlStatement& bind(int index, double value);
  SqlStatement& bindBlob(int index, const std::string& bytes);
  SqlStatement& bindText(int index, const std::string& text);
  SqlStatement& bindNull(int index);

  // True when a row is ready; false when the statement is done.
  bool step();
  // Runs a statement that returns no rows, then resets it for the next use.
  void run();
  void reset();

  // Columns count from 0.
  int64_t integer(int column);
  double real(int column);
  bool isNull(int column);
  std::string bytes(int column);
  // The column's bytes in place, valid until the next step or reset.
  const unsigned char* blob(int column, size_t& size);

private:
  SqlConnection& connection_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN (deferred, for reading) or BEGIN IMMEDIATE (takes the write lock at
// once, waiting up to the busy timeout); rolled back when destroyed
// uncommitted.
class SqlTransaction {
public:
  SqlTransaction(SqlConnection& connection, bool write);
  ~SqlTransaction();
  SqlTransaction(const SqlTransaction&) = delete;
  SqlTransaction& operator=(const SqlTransaction&) = delete;
  void commit();

private:
  SqlConnection& connection_;
  bool open_ = false;
};

#endif
