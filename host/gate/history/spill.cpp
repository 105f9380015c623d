#include "host/gate/history/spill.h"

#include "host/gate/history/sqlite_file.h"

namespace fbgate {
namespace {

using sql::Exec;
using sql::Statement;

// The store's rows in the order they came: seq grows with each one.
const char *kSchema = "CREATE TABLE IF NOT EXISTS mqtt_backlog(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                      " topic TEXT NOT NULL, payload BLOB NOT NULL);"
                      "DELETE FROM mqtt_backlog;";

// Deletes the oldest count rows; how many went, or -1 when it failed.
int64_t DeleteOldest(sqlite3 *db, size_t count) {
    Statement drop(db, "DELETE FROM mqtt_backlog WHERE seq IN (SELECT seq FROM mqtt_backlog ORDER BY seq "
                       "LIMIT ?);");
    sqlite3_bind_int64(drop.s, 1, static_cast<sqlite3_int64>(count));
    if (sqlite3_step(drop.s) != SQLITE_DONE) return -1;
    return sqlite3_changes(db);
}

} // namespace

HistorySpill::~HistorySpill() {
    if (db_) {
        // Nothing of it is for the next run.
        Clear();
        sqlite3_close(db_);
    }
}

bool HistorySpill::Open(const QString &path, size_t limit, QString *error) {
    limit_ = limit;
    db_ = sql::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error);
    if (!db_) return false;
    QString why;
    if (!Exec(db_, "PRAGMA journal_mode=WAL;", &why) || !Exec(db_, kSchema, &why)) {
        *error = QString("history %1: %2").arg(path, why);
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    size_.store(0);
    return true;
}

bool HistorySpill::Put(const std::vector<SpilledMessage> &messages, size_t *dropped, QString *error) {
    *dropped = 0;
    if (!db_) {
        *error = "the history file is not open";
        return false;
    }
    if (messages.empty()) return true;
    bool ok = Exec(db_, "BEGIN IMMEDIATE;", error);
    if (ok) {
        Statement insert(db_, "INSERT INTO mqtt_backlog(topic, payload) VALUES(?, ?);");
        for (const SpilledMessage &m : messages) {
            const QByteArray topic = m.topic.toUtf8();
            sqlite3_bind_text(insert.s, 1, topic.constData(), topic.size(), SQLITE_TRANSIENT);
            sqlite3_bind_blob(insert.s, 2, m.payload.constData(), m.payload.size(), SQLITE_TRANSIENT);
            ok = sqlite3_step(insert.s) == SQLITE_DONE;
            sqlite3_reset(insert.s);
            if (!ok) break;
        }
    }
    size_t over = 0;
    if (ok && size_.load() + messages.size() > limit_) {
        over = size_.load() + messages.size() - limit_;
        ok = DeleteOldest(db_, over) >= 0;
    }
    if (ok) ok = Exec(db_, "COMMIT;", error);
    if (!ok) {
        if (error->isEmpty()) *error = QString::fromUtf8(sqlite3_errmsg(db_));
        Exec(db_, "ROLLBACK;", nullptr);
        return false;
    }
    *dropped = over;
    size_.store(size_.load() + messages.size() - over);
    return true;
}

std::vector<SpilledMessage> HistorySpill::Peek(size_t max) {
    std::vector<SpilledMessage> out;
    if (!db_ || max == 0) return out;
    Statement select(db_, "SELECT topic, payload FROM mqtt_backlog ORDER BY seq LIMIT ?;");
    sqlite3_bind_int64(select.s, 1, static_cast<sqlite3_int64>(max));
    while (sqlite3_step(select.s) == SQLITE_ROW) {
        SpilledMessage m;
        m.topic = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(select.s, 0)),
                                    sqlite3_column_bytes(select.s, 0));
        m.payload = QByteArray(static_cast<const char *>(sqlite3_column_blob(select.s, 1)),
                               sqlite3_column_bytes(select.s, 1));
        out.push_back(m);
    }
    return out;
}

void HistorySpill::Drop(size_t count) {
    if (!db_ || count == 0) return;
    const int64_t gone = DeleteOldest(db_, count);
    if (gone <= 0) return;
    const size_t n = static_cast<size_t>(gone);
    size_.store(size_.load() > n ? size_.load() - n : 0);
}

void HistorySpill::Clear() {
    if (db_ && Exec(db_, "DELETE FROM mqtt_backlog;", nullptr)) size_.store(0);
}

} // namespace fbgate
