// What the history's two stores of one SQLite file (the history itself and
// the MQTT backlog's spill) do alike: open the file, run a statement, and
// hold a prepared one.
#ifndef FBGATE_SQLITE_FILE_H
#define FBGATE_SQLITE_FILE_H

#include <QString>
#include <sqlite3.h>

namespace fbgate {
namespace sql {

// The file at path with SQLite's open flags, a busy timeout of 2 s; null,
// with *error ("history PATH: reason"), when it cannot be opened.
sqlite3 *Open(const QString &path, int flags, QString *error);

// Runs sql; false, with SQLite's words in *error (if given), when it fails.
bool Exec(sqlite3 *db, const char *sql, QString *error);

// A prepared statement that finalizes itself.
struct Statement {
    sqlite3_stmt *s = nullptr;
    Statement(sqlite3 *db, const char *text) { sqlite3_prepare_v2(db, text, -1, &s, nullptr); }
    ~Statement() { sqlite3_finalize(s); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
};

} // namespace sql
} // namespace fbgate

#endif
