// The SQLite layer of the catalogue: opening with the durability settings,
// waiting for other writers with a bound, statements and transactions, and
// the mapping of SQLite's result codes to the catalogue's error kinds.

#include "catalogue/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

// Wraps SQLite's C calls so that a failed one surfaces as a typed exception in place of a result
// code. A connection is opened first; statements and transactions keep a reference to it, so it
// must outlive them. Failing codes go to raise(), which sorts them with kindOf() and throws. While
// another connection holds a lock, SQLite calls busyHandler(), whose state lives in the connection
// object, and the blocked statement fails once that gives up. A statement is prepared, bound,
// stepped and then reset before it is used again.
void throwCatalogueError(CatalogueErrorKind kind, const std::string& message) {
  throw CatalogueFailure{CatalogueError(kind, message)};
}

namespace {

CatalogueErrorKind kindOf(int rc) {
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 517 &
  // 0xff = 5, which is SQLITE_BUSY. Without the mask, extended codes would fall through to io.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return CatalogueErrorKind::busy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
      return CatalogueErrorKind::damaged;
    case SQLITE_CANTOPEN:
      return CatalogueErrorKind::notFound;
    default:
      return CatalogueErrorKind::io;
  }
}

}  // namespace

SqlConnection::~SqlConnection() { close(); }

void SqlConnection::open(const std::string& path, bool create,
                         std::chrono::milliseconds busyTimeout, std::function<void()> onWait) {
  close();
  path_ = path;
  busyTimeout_ = busyTimeout;
  onWait_ = std::move(onWait);
  // A file really named ":memory:" must not become an in-memory database.
  std::string name = path.empty() ? ":memory:" : (path == ":memory:" ? "./:memory:" : path);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_EXRESCODE;
  if (create || path.empty()) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the handle is closed. A failed
    // open usually still yields a handle; db is null when SQLite could not allocate one.
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    throwCatalogueError(kindOf(rc) == CatalogueErrorKind::notFound ? CatalogueErrorKind::io
                                                                    : kindOf(rc),
                        "cannot open the database " + path + ": " + why);
  }
  db_ = db;
  sqlite3_extended_result_codes(db_, 1);
  // SQLite keeps this pointer for its callbacks, so the object must stay at its address while the
  // connection is open.
  sqlite3_busy_handler(db_, &SqlConnection::busyHandler, this);
}

void SqlConnection::close() {
  if (db_ == nullptr) return;
  // Statements are all finalised by their owners; close_v2 copes if not.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

// SQLite passes how often it has already called for the same lock, so 0 starts a new wait.
// Returning 1 makes it try the lock again; returning 0 makes the statement fail with SQLITE_BUSY.
int SqlConnection::busyHandler(void* self, int count) {
  SqlConnection* c = static_cast<SqlConnection*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) {
    c->waitStart_ = now;
    c->waitNoted_ = false;
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - c->waitStart_);
  // Tested before the notice, so a timeout of 1000 ms or less ends without onWait_, and a timeout
  // of 0 gives up on the first call.
  if (waited >= c->busyTimeout_) return 0;
  if (!c->waitNoted_ && waited >= std::chrono::milliseconds(1000)) {
    c->waitNoted_ = true;
    if (c->onWait_) c->onWait_();
  }
  // Short sleeps first (a rename holds the lock for milliseconds), longer ones later.
  static const int kSleepsMs[] = {1, 2, 5, 10, 20, 50, 100};
  const int n = sizeof kSleepsMs / sizeof kSleepsMs[0];
  const auto left = c->busyTimeout_ - waited;
  // After seven sleeps, 188 ms together, each one is 100 ms, cut to what is left: with a timeout
  // of 5000 ms and 4960 ms gone it sleeps 40 ms.
  const auto sleep = std::min(std::chrono::milliseconds(kSleepsMs[std::min(count, n - 1)]), left);
  std::this_thread::sleep_for(sleep);
  return 1;
}

size_t SqlConnection::readHeader(char* buffer, size_t size) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr)
    return 0;
  sqlite3_int64 fileSize = 0;
  if (file->pMethods->xFileSize(file, &fileSize) != SQLITE_OK) return 0;
  const size_t n = static_cast<size_t>(std::min<sqlite3_int64>(fileSize, static_cast<sqlite3_int64>(size)));
  if (n == 0) return 0;
  if (file->pMethods->xRead(file, buffer, static_cast<int>(n), 0) != SQLITE_OK) return 0;
  return n;
}

void SqlConnection::exec(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) raise(rc, "use");
}

// Must run before another call on the connection replaces the message that sqlite3_errmsg()
// returns.
void SqlConnection::raise(int rc, const char* doing) {
  const CatalogueErrorKind kind = kindOf(rc);
  const std::string where = path_.empty() ? std::string("the in-memory catalogue") : path_;
  if (kind == CatalogueErrorKind::busy)
    throwCatalogueError(kind, "database is busy: another command held " + where + " for more than " +
                                  std::to_string(busyTimeout_.count() / 1000) + " s; try again");
  if (kind == CatalogueErrorKind::damaged)
    throwCatalogueError(kind, "the database " + where + " is damaged (" +
                                  std::string(sqlite3_errmsg(db_)) + ")");
  throwCatalogueError(kind, std::string("cannot ") + doing + " " + where + ": " +
                                sqlite3_errmsg(db_));
}

int64_t SqlConnection::lastInsertRowid() { return sqlite3_last_insert_rowid(db_); }

int SqlConnection::changes() { return sqlite3_changes(db_); }

SqlStatement::SqlStatement(SqlConnection& connection, const char* sql) : connection_(connection) {
  const int rc = sqlite3_prepare_v2(connection_.handle(), sql, -1, &stmt_, nullptr);
  // A failed prepare leaves stmt_ null, and the destructor does not run after a throwing
  // constructor, so nothing is left to finalise.
  if (rc != SQLITE_OK) connection_.raise(rc, "read");
}

SqlStatement::~SqlStatement() { sqlite3_finalize(stmt_); }

SqlStatement& SqlStatement::bind(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) connection_.raise(rc, "write");
  return *this;
}

SqlStatement& SqlStatement::bind(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) connection_.raise(rc, "write");
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary string may be
// passed.
SqlStatement& SqlStatement::bindBlob(int index, const std::string& bytes) {
  // A zero-length blob, not NULL, for empty content.
  const int rc = bytes.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                               : sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(),
                                                     SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) connection_.raise(rc, "write");
  return *this;
}

SqlStatement& SqlStatement::bindText(int index, const std::string& text) {
  const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
  if (rc != SQLITE_OK) connection_.raise(rc, "write");
  return *this;
}

SqlStatement& SqlStatement::bindNull(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) connection_.raise(rc, "write");
  return *this;
}

bool SqlStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Ends the failed run; the reset reports the same error again, so raise() still finds its
  // message.
  sqlite3_reset(stmt_);
  connection_.raise(rc, "use");
}

void SqlStatement::run() {
  while (step()) {
  }
  reset();
}

void SqlStatement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset() keeps the bound values. Clearing turns them to NULL, so each parameter must be
  // bound again before the next run.
  sqlite3_clear_bindings(stmt_);
}

int64_t SqlStatement::integer(int column) { return sqlite3_column_int64(stmt_, column); }

double SqlStatement::real(int column) { return sqlite3_column_double(stmt_, column); }

bool SqlStatement::isNull(int column) { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string SqlStatement::bytes(int column) {
  size_t n = 0;
  const unsigned char* p = blob(column, n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

const unsigned char* SqlStatement::blob(int column, size_t& size) {
  const void* p = sqlite3_column_blob(stmt_, column);
  // Asked after the blob call, so that the length is that of the blob form. NULL and a zero-length
  // blob both give a null pointer and size 0.
  size = static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
  return static_cast<const unsigned char*>(p);
}

SqlTransaction::SqlTransaction(SqlConnection& connection, bool write) : connection_(connection) {
  const int rc =
      sqlite3_exec(connection_.handle(), write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) connection_.raise(rc, write ? "write to" : "read");
  open_ = true;
}

SqlTransaction::~SqlTransaction() {
  if (open_) sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqlTransaction::commit() {
  const int rc = sqlite3_exec(connection_.handle(), "COMMIT", nullptr, nullptr, nullptr);
  // open_ is still true here, so the destructor rolls back after a failed COMMIT.
  if (rc != SQLITE_OK) connection_.raise(rc, "write to");
  open_ = false;
}
