#include "host/gate/history/history.h"

#include "host/core/thread_name.h"
#include "host/gate/history/sqlite_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <sqlite3.h>

namespace fbgate {
namespace {

constexpr size_t kQueueLimit = 1000000; // changes waiting; more are dropped (and counted)
constexpr int kPruneEveryS = 3600;
constexpr int kReopenEveryS = 10; // a file that could not be opened is tried again this often
// A batch that failed is tried again this often, not at every flush.
constexpr int kRetryEveryMs = 1000;

const char *kSchema =
    "CREATE TABLE IF NOT EXISTS series(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL);"
    // One row per change of a tag value: a number in value (NULL for NaN,
    // which SQLite cannot hold), or a string tag's text in text.
    "CREATE TABLE IF NOT EXISTS readings(series INTEGER NOT NULL, t INTEGER NOT NULL,"
    " value REAL, text TEXT, quality INTEGER NOT NULL, PRIMARY KEY(series, t)) WITHOUT ROWID;"
    // The audit trail: one row per write from any front end, with its outcome.
    "CREATE TABLE IF NOT EXISTS writes(t INTEGER NOT NULL, front TEXT NOT NULL, source TEXT NOT NULL,"
    " station INTEGER, elements TEXT, \"values\" TEXT, result TEXT NOT NULL, detail TEXT);"
    "CREATE INDEX IF NOT EXISTS writes_by_time ON writes(t);";

using sql::Exec;
using sql::Statement;

// The system's error of the last failed I/O on the file or its WAL. SQLite
// keeps it with each file; a write that fails at COMMIT does not reach
// sqlite3_system_errno.
int FileErrno(sqlite3 *db) {
    int e = sqlite3_system_errno(db);
    sqlite3_file *wal = nullptr;
    if (!e && sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) == SQLITE_OK && wal &&
        wal->pMethods)
        wal->pMethods->xFileControl(wal, SQLITE_FCNTL_LAST_ERRNO, &e);
    if (!e) sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &e);
    return e;
}

// Why a write failed, in words: SQLite's, and the system's where SQLite
// has one. A full disk is SQLITE_FULL to SQLite; a write refused for the
// file size limit or a disk quota an I/O error, whose errno tells which.
QString WriteFailure(sqlite3 *db) {
    const int code = sqlite3_extended_errcode(db);
    const int system = (code & 0xff) == SQLITE_IOERR ? FileErrno(db) : 0;
    const QString sqlite = QString::fromUtf8(sqlite3_errmsg(db));
    const QString os = system ? QString::fromLocal8Bit(std::strerror(system)) : QString();
    QString words;
    if ((code & 0xff) == SQLITE_FULL || system == ENOSPC)
        words = "the disk is full";
    else if (system == EFBIG)
        words = "the file size limit of the process is reached";
#ifdef EDQUOT
    else if (system == EDQUOT)
        words = "the user's disk quota is used up";
#endif
    else if ((code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB)
        words = "the file is corrupt";
    else if ((code & 0xff) == SQLITE_READONLY)
        words = "the file is read-only";
    QString detail = os.isEmpty() ? sqlite : QString("%1: %2").arg(sqlite, os);
    return words.isEmpty() ? detail : QString("%1 (%2)").arg(words, detail);
}

// Keeps the newest `limit` of `held`, dropping the oldest; how many went.
template <typename T> size_t KeepNewest(std::vector<T> &held, size_t limit) {
    if (held.size() <= limit) return 0;
    const size_t drop = held.size() - limit;
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(drop));
    return drop;
}

template <typename T> void Append(std::vector<T> &to, std::vector<T> &from) {
    if (to.empty()) {
        to.swap(from);
        return;
    }
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    from.clear();
}

} // namespace

History::History(const HistorySettings &settings, const Clock &clock) : settings_(settings), clock_(clock) {}

History::~History() {
    Close();
}

bool History::Open(QString *error) {
    QString why;
    const bool ok = TryOpen(&why);
    if (!ok) {
        if (error) *error = why;
        // The gateway serves without it; the writer tries the file again.
        SetTrouble(
            QString("%1; serving without it, trying again every %2 s (changes wait in memory meanwhile)")
                .arg(why)
                .arg(kReopenEveryS));
    }
    thread_ = std::thread([this] {
        fbhost::NameThisThread("fbgate-hist");
        Work();
    });
    return ok;
}

bool History::TryOpen(QString *error) {
    write_ = sql::Open(settings_.path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error);
    if (!write_) return false;
    QString why;
    // WAL: a commit is one append to the log, readers never block the
    // writer, and a process killed mid-transaction leaves the last commit.
    // NORMAL sync is enough against a crash of the process (not of power).
    if (!Exec(write_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", &why) ||
        !Exec(write_, kSchema, &why)) {
        if (error) *error = QString("history %1: %2").arg(settings_.path, why);
        CloseFiles();
        return false;
    }
    sqlite3 *read = sql::Open(settings_.path, SQLITE_OPEN_READONLY, error);
    if (!read) {
        CloseFiles();
        return false;
    }
    std::lock_guard<std::mutex> lock(readLock_);
    read_ = read;
    return true;
}

void History::CloseFiles() {
    {
        std::lock_guard<std::mutex> lock(readLock_);
        if (read_) sqlite3_close(read_);
        read_ = nullptr;
    }
    if (write_) sqlite3_close(write_);
    write_ = nullptr;
}

void History::Close() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    CloseFiles();
}

QString History::Trouble() const {
    std::lock_guard<std::mutex> lock(lock_);
    return trouble_;
}

// Said once when it starts and once when it ends, not at every batch.
void History::SetTrouble(const QString &why) {
    QString said;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (why == trouble_) return;
        // Trouble that goes on in other words (a full disk that also fails
        // a later batch otherwise) is shown, not said again.
        const bool goesOn = !why.isEmpty() && !trouble_.isEmpty();
        if (goesOn) {
            trouble_ = why;
            return;
        }
        if (why.isEmpty())
            said = QString("history %1: writing again (%2 changes that waited written, %3 lost meanwhile)")
                       .arg(settings_.path)
                       .arg(waitedAtTrouble_)
                       .arg(failures_.load() - failuresAtTrouble_);
        else
            said = why;
        if (trouble_.isEmpty()) failuresAtTrouble_ = failures_.load();
        trouble_ = why;
    }
    if (notice_) notice_(said);
}

void History::Record(const QString &series, int64_t timeMs, const fbhost::TagValue &value, Quality quality) {
    std::lock_guard<std::mutex> lock(lock_);
    if (queue_.size() >= kQueueLimit) {
        ++failures_;
        return;
    }
    queue_.push_back(Row{series, timeMs, value, static_cast<int>(quality)});
}

void History::RecordWrite(const WriteRow &write) {
    std::lock_guard<std::mutex> lock(lock_);
    if (writesQueue_.size() >= kQueueLimit) {
        ++failures_;
        return;
    }
    writesQueue_.push_back(write);
}

size_t History::Pending() const {
    std::lock_guard<std::mutex> lock(lock_);
    return queue_.size() + writesQueue_.size() + held_.load();
}

void History::Work() {
    int64_t nextPrune = clock_.SteadyMs();
    int64_t nextOpen = nextPrune + 1000LL * kReopenEveryS;
    int64_t nextTry = nextPrune;
    // The batch: what was queued, after what earlier batches could not write.
    std::vector<Row> rows;
    std::vector<WriteRow> writes;
    std::unique_lock<std::mutex> lock(lock_);
    while (true) {
        clock_.WaitUntil(wake_, lock, clock_.SteadyMs() + settings_.flushMs, [&] { return stopping_; });
        Append(rows, queue_);
        Append(writes, writesQueue_);
        const bool last = stopping_;
        lock.unlock();
        if (!write_ && !last && clock_.SteadyMs() >= nextOpen) {
            QString why;
            if (TryOpen(&why)) {
                nextTry = clock_.SteadyMs(); // what waits goes now, and ends the trouble
                if (rows.empty() && writes.empty()) SetTrouble(QString());
            } else {
                SetTrouble(QString("%1; serving without it, trying again every %2 s (changes wait in memory "
                                   "meanwhile)")
                               .arg(why)
                               .arg(kReopenEveryS));
            }
            nextOpen = clock_.SteadyMs() + 1000LL * kReopenEveryS;
        }
        const size_t count = rows.size() + writes.size();
        if (count && write_ && (last || clock_.SteadyMs() >= nextTry)) {
            QString why;
            if (Flush(rows, writes, &why)) {
                rows.clear();
                writes.clear();
                {
                    std::lock_guard<std::mutex> l(lock_);
                    waitedAtTrouble_ = held_.load();
                }
                SetTrouble(QString());
            } else {
                // The batch stays for the next try, with what comes meanwhile.
                SetTrouble(QString("history %1: cannot write: %2; changes wait in memory until it can (the "
                                   "oldest lost beyond %3)")
                               .arg(settings_.path, why)
                               .arg(kHoldLimit));
                nextTry = clock_.SteadyMs() + kRetryEveryMs;
            }
        }
        if (last) {
            failures_ += rows.size() + writes.size(); // the file never took them
            rows.clear();
            writes.clear();
        }
        failures_ += KeepNewest(rows, kHoldLimit) + KeepNewest(writes, kHoldLimit);
        held_ = rows.size() + writes.size();
        // The next prune counts from when this one was due to start, not
        // from when it ended: a long prune (or a clock moved meanwhile)
        // does not put the next one off by its own length.
        const int64_t now = clock_.SteadyMs();
        if (!last && write_ && held_ == 0 && now >= nextPrune) {
            Prune();
            nextPrune = now + 1000LL * kPruneEveryS;
        }
        lock.lock();
        if (last) break;
    }
}

int64_t History::SeriesId(const QString &name, bool create) {
    for (const auto &p : ids_)
        if (p.first == name) return p.second;
    const QByteArray utf8 = name.toUtf8();
    {
        Statement find(write_, "SELECT id FROM series WHERE name = ?");
        sqlite3_bind_text(find.s, 1, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
        if (sqlite3_step(find.s) == SQLITE_ROW) {
            ids_.emplace_back(name, sqlite3_column_int64(find.s, 0));
            return ids_.back().second;
        }
    }
    if (!create) return -1;
    Statement add(write_, "INSERT INTO series(name) VALUES (?)");
    sqlite3_bind_text(add.s, 1, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
    if (sqlite3_step(add.s) != SQLITE_DONE) return -1;
    ids_.emplace_back(name, sqlite3_last_insert_rowid(write_));
    return ids_.back().second;
}

bool History::Flush(std::vector<Row> &rows, std::vector<WriteRow> &writes, QString *why) {
    if (!Exec(write_, "BEGIN", nullptr)) {
        *why = WriteFailure(write_);
        return false;
    }
    bool ok = true;
    {
        Statement insert(write_,
                         "INSERT INTO writes(t, front, source, station, elements, \"values\", result, detail)"
                         " VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        for (const WriteRow &w : writes) {
            if (!ok) break;
            std::vector<QByteArray> texts = {w.front.toUtf8(),  w.source.toUtf8(), w.elements.toUtf8(),
                                             w.values.toUtf8(), w.result.toUtf8(), w.detail.toUtf8()};
            sqlite3_bind_int64(insert.s, 1, w.timeMs);
            const int columns[] = {2, 3, 5, 6, 7, 8};
            for (size_t i = 0; i < texts.size(); ++i)
                sqlite3_bind_text(insert.s, columns[i], texts[i].constData(), texts[i].size(),
                                  SQLITE_TRANSIENT);
            if (w.station > 0)
                sqlite3_bind_int(insert.s, 4, w.station);
            else
                sqlite3_bind_null(insert.s, 4);
            ok = sqlite3_step(insert.s) == SQLITE_DONE;
            sqlite3_reset(insert.s);
        }
    }
    {
        Statement insert(
            write_,
            "INSERT OR REPLACE INTO readings(series, t, value, text, quality) VALUES (?, ?, ?, ?, ?)");
        for (const Row &r : rows) {
            if (!ok) break;
            const int64_t id = SeriesId(r.series, true);
            if (id < 0) {
                ok = false;
                break;
            }
            sqlite3_bind_int64(insert.s, 1, id);
            sqlite3_bind_int64(insert.s, 2, r.timeMs);
            if (r.value.isText || std::isnan(r.value.number))
                sqlite3_bind_null(insert.s, 3);
            else
                sqlite3_bind_double(insert.s, 3, r.value.number);
            if (r.value.isText) {
                const QByteArray text = r.value.text.toUtf8();
                sqlite3_bind_text(insert.s, 4, text.constData(), text.size(), SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_null(insert.s, 4);
            }
            sqlite3_bind_int(insert.s, 5, r.quality);
            ok = sqlite3_step(insert.s) == SQLITE_DONE;
            sqlite3_reset(insert.s);
            if (!ok) break;
        }
    }
    if (!ok || !Exec(write_, "COMMIT", nullptr)) {
        *why = WriteFailure(write_);
        Exec(write_, "ROLLBACK", nullptr);
        ids_.clear(); // ids made in the rolled-back transaction are gone
        return false;
    }
    written_ += rows.size();
    writesWritten_ += writes.size();
    ++batches_;
    return true;
}

void History::Prune() {
    const int64_t cutoff = clock_.WallMs() - static_cast<int64_t>(settings_.retentionDays) * 86400000;
    // Series by series, so that each delete walks the primary key.
    std::vector<int64_t> ids;
    {
        Statement all(write_, "SELECT id FROM series");
        while (sqlite3_step(all.s) == SQLITE_ROW)
            ids.push_back(sqlite3_column_int64(all.s, 0));
    }
    {
        Statement writes(write_, "DELETE FROM writes WHERE t < ?");
        sqlite3_bind_int64(writes.s, 1, cutoff);
        if (sqlite3_step(writes.s) == SQLITE_DONE) pruned_ += static_cast<uint64_t>(sqlite3_changes(write_));
    }
    Statement del(write_, "DELETE FROM readings WHERE series = ? AND t < ?");
    for (const int64_t id : ids) {
        sqlite3_bind_int64(del.s, 1, id);
        sqlite3_bind_int64(del.s, 2, cutoff);
        if (sqlite3_step(del.s) == SQLITE_DONE) pruned_ += static_cast<uint64_t>(sqlite3_changes(write_));
        sqlite3_reset(del.s);
    }
}

bool History::QueryWrites(int64_t fromMs, int64_t toMs, int limit, QVector<WriteRow> *writes, bool *truncated,
                          QString *error) {
    writes->clear();
    *truncated = false;
    std::lock_guard<std::mutex> lock(readLock_);
    if (!read_) {
        *error = "no history";
        return false;
    }
    Statement q(read_, "SELECT t, front, source, station, elements, \"values\", result, detail FROM writes"
                       " WHERE t >= ?1 AND t <= ?2 ORDER BY t DESC, rowid DESC LIMIT ?3");
    if (!q.s) {
        *error = QString::fromUtf8(sqlite3_errmsg(read_));
        return false;
    }
    sqlite3_bind_int64(q.s, 1, fromMs);
    sqlite3_bind_int64(q.s, 2, toMs);
    sqlite3_bind_int(q.s, 3, limit + 1);
    const auto text = [&](int column) {
        return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(q.s, column)),
                                 sqlite3_column_bytes(q.s, column));
    };
    int rc;
    while ((rc = sqlite3_step(q.s)) == SQLITE_ROW) {
        if (writes->size() >= limit) {
            *truncated = true;
            break;
        }
        WriteRow w;
        w.timeMs = sqlite3_column_int64(q.s, 0);
        w.front = text(1);
        w.source = text(2);
        w.station = sqlite3_column_int(q.s, 3);
        w.elements = text(4);
        w.values = text(5);
        w.result = text(6);
        w.detail = text(7);
        writes->append(w);
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        *error = QString::fromUtf8(sqlite3_errmsg(read_));
        return false;
    }
    return true;
}

bool History::Query(const QString &series, int64_t fromMs, int64_t toMs, int64_t stepMs, int maxPoints,
                    QVector<HistoryPoint> *points, bool *truncated, QString *error) {
    points->clear();
    *truncated = false;
    std::lock_guard<std::mutex> lock(readLock_);
    if (!read_) {
        *error = "no history";
        return false;
    }
    const QByteArray utf8 = series.toUtf8();
    const char *sql =
        stepMs > 0
            // A string's bucket gives its last text (through the primary key).
            ? "SELECT (s.t / ?4) * ?4 AS b, avg(s.value), min(s.value), max(s.value), max(s.quality),"
              " CASE WHEN count(s.text) > 0 THEN (SELECT x.text FROM readings x WHERE x.series = s.series"
              "  AND x.t >= max(?2, (s.t / ?4) * ?4) AND x.t < (s.t / ?4) * ?4 + ?4 AND x.t <= ?3"
              "  AND x.text IS NOT NULL ORDER BY x.t DESC LIMIT 1) END"
              " FROM readings s JOIN series n ON n.id = s.series"
              " WHERE n.name = ?1 AND s.t >= ?2 AND s.t <= ?3 GROUP BY b ORDER BY b LIMIT ?5"
            : "SELECT s.t, s.value, s.value, s.value, s.quality, s.text"
              " FROM readings s JOIN series n ON n.id = s.series"
              " WHERE n.name = ?1 AND s.t >= ?2 AND s.t <= ?3 ORDER BY s.t LIMIT ?5";
    Statement q(read_, sql);
    if (!q.s) {
        *error = QString::fromUtf8(sqlite3_errmsg(read_));
        return false;
    }
    sqlite3_bind_text(q.s, 1, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
    sqlite3_bind_int64(q.s, 2, fromMs);
    sqlite3_bind_int64(q.s, 3, toMs);
    if (stepMs > 0) sqlite3_bind_int64(q.s, 4, stepMs);
    sqlite3_bind_int(q.s, 5, maxPoints + 1);
    int rc;
    while ((rc = sqlite3_step(q.s)) == SQLITE_ROW) {
        if (points->size() >= maxPoints) {
            *truncated = true;
            break;
        }
        HistoryPoint p;
        p.timeMs = sqlite3_column_int64(q.s, 0);
        const auto number = [&](int column) {
            return sqlite3_column_type(q.s, column) == SQLITE_NULL ? NAN : sqlite3_column_double(q.s, column);
        };
        p.value = number(1);
        p.min = number(2);
        p.max = number(3);
        p.quality = sqlite3_column_int(q.s, 4);
        if (sqlite3_column_type(q.s, 5) == SQLITE_TEXT) {
            p.isText = true;
            p.text = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(q.s, 5)),
                                       sqlite3_column_bytes(q.s, 5));
        }
        points->append(p);
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        *error = QString::fromUtf8(sqlite3_errmsg(read_));
        return false;
    }
    return true;
}

} // namespace fbgate
