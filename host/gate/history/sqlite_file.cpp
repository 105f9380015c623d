#include "host/gate/history/sqlite_file.h"

namespace fbgate {
namespace sql {

bool Exec(sqlite3 *db, const char *text, QString *error) {
    char *message = nullptr;
    if (sqlite3_exec(db, text, nullptr, nullptr, &message) == SQLITE_OK) return true;
    if (error) *error = QString::fromUtf8(message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return false;
}

sqlite3 *Open(const QString &path, int flags, QString *error) {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
        if (error) *error = QString("history %1: %2").arg(path, db ? sqlite3_errmsg(db) : "cannot open");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 2000);
    return db;
}

} // namespace sql
} // namespace fbgate
