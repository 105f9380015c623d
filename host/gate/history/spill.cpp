#include "host/gate/history/spill.h"

#include <sqlite3.h>

namespace fbgate {
namespace {

// The store's rows in the order they came: seq grows with each one.
const char *kSchema = "CREATE TABLE IF NOT EXISTS mqtt_backlog(seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                      " topic TEXT NOT NULL, payload BLOB NOT NULL);"
                      "DELETE FROM mqtt_backlog;";

struct Statement {
    sqlite3_stmt *s = nullptr;
    Statement(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    ~Statement() { sqlite3_finalize(s); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
};

QString Why(sqlite3 *db) {
    return QString::fromUtf8(sqlite3_errmsg(db));
}

} // namespace

HistorySpill::~HistorySpill() {
    if (db_) {
        // Nothing of it is for the next run.
        sqlite3_exec(db_, "DELETE FROM mqtt_backlog;", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
}

bool HistorySpill::Open(const QString &path, size_t limit, QString *error) {
    limit_ = limit;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        *error = QString("mqtt backlog in %1: %2").arg(path, db_ ? Why(db_) : QString("cannot open"));
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    sqlite3_busy_timeout(db_, 2000);
    char *message = nullptr;
    if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
        *error = QString("mqtt backlog in %1: %2")
                     .arg(path, QString::fromUtf8(message ? message : "cannot set up"));
        sqlite3_free(message);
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
    bool ok = sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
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
        Statement trim(db_,
                       "DELETE FROM mqtt_backlog WHERE seq IN (SELECT seq FROM mqtt_backlog ORDER BY seq "
                       "LIMIT ?);");
        sqlite3_bind_int64(trim.s, 1, static_cast<sqlite3_int64>(over));
        ok = sqlite3_step(trim.s) == SQLITE_DONE;
    }
    if (ok) ok = sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
        *error = Why(db_);
        sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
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
    Statement drop(db_, "DELETE FROM mqtt_backlog WHERE seq IN (SELECT seq FROM mqtt_backlog ORDER BY seq "
                        "LIMIT ?);");
    sqlite3_bind_int64(drop.s, 1, static_cast<sqlite3_int64>(count));
    if (sqlite3_step(drop.s) == SQLITE_DONE) {
        const size_t gone = static_cast<size_t>(sqlite3_changes(db_));
        size_.store(size_.load() > gone ? size_.load() - gone : 0);
    }
}

void HistorySpill::Clear() {
    if (db_ && sqlite3_exec(db_, "DELETE FROM mqtt_backlog;", nullptr, nullptr, nullptr) == SQLITE_OK)
        size_.store(0);
}

} // namespace fbgate
