// The tag history: every change of a tag value (typed, or its quality)
// with its time, in an SQLite file in WAL mode. The exchange thread only
// queues a change; a writer thread of its own puts the queue into the file
// in one transaction every quarter of a second, and prunes rows older than
// the retention once an hour. A SIGKILL loses at most the changes of the
// last batch: WAL commits are atomic, the file stays sound. A batch the
// file does not take (full disk, file size limit, corrupt page) waits in
// memory, bounded, and goes with a later one once the file takes it.
#ifndef FBGATE_HISTORY_H
#define FBGATE_HISTORY_H

#include "host/core/tag_types.h"
#include "host/gate/core/clock.h"
#include "host/gate/core/vocabulary.h"
#include "host/gate/history/history_settings.h"

#include <QString>
#include <QVector>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct sqlite3;

namespace fbgate {

// A write as the audit trail records it (host/gate/core/audit.h), a row
// of the `writes` table.
struct WriteRow {
    int64_t timeMs = 0;
    QString front;  // http, modbus, mqtt, sparkplug
    QString source; // the token's name and address, the client, the topic, the command
    int station = 0;
    QString elements, values;
    QString result; // ok, invalid, refused, failed, unauthorized
    QString detail;
};

struct HistoryPoint {
    int64_t timeMs = 0; // since the epoch (UTC); a bucket's start when downsampled
    double value = 0;   // downsampled: the mean of the bucket; NaN for none
    double min = 0, max = 0;
    QString text; // a string tag's value (raw rows only)
    bool isText = false;
    int quality = 0; // raw rows: the stored quality; downsampled: the worst in the bucket
};

class History {
public:
    // Changes a batch the file did not take leave waiting in memory, at
    // most; beyond them the oldest are dropped (and counted as lost).
    static constexpr size_t kHoldLimit = 100000;

    // Batching and pruning run on clock; retention counts back from its wall time.
    explicit History(const HistorySettings &settings, const Clock &clock = SystemClock());
    ~History();
    History(const History &) = delete;
    History &operator=(const History &) = delete;

    // False with *error when the file cannot be opened: the history then
    // runs without it (Trouble() says why) and tries the file again.
    bool Open(QString *error);
    void Close();
    // Empty while the file is open and written; else what is wrong (cannot
    // open, disk full, corrupt), said through the notice when it starts
    // and when it ends (with the changes that waited and those lost).
    QString Trouble() const;
    void SetNotice(std::function<void(const QString &)> notice) { notice_ = std::move(notice); }

    // Queues one change of a series ("D100@1", "D10.3@1": a tag value's
    // name and station), its value as the tag's type gives it. Any thread.
    void Record(const QString &series, int64_t timeMs, const fbhost::TagValue &value, Quality quality);
    // Queues one write for the `writes` table. Any thread.
    void RecordWrite(const WriteRow &write);
    // Writes from fromMs to toMs, the newest first, at most `limit`.
    bool QueryWrites(int64_t fromMs, int64_t toMs, int limit, QVector<WriteRow> *writes, bool *truncated,
                     QString *error);

    // Points of a series from fromMs to toMs; stepMs > 0 gives one point per
    // step (mean, min, max). At most maxPoints; *truncated says when cut.
    bool Query(const QString &series, int64_t fromMs, int64_t toMs, int64_t stepMs, int maxPoints,
               QVector<HistoryPoint> *points, bool *truncated, QString *error);

    uint64_t RowsWritten() const { return written_.load(); }
    uint64_t RowsPruned() const { return pruned_.load(); }
    uint64_t WritesRecorded() const { return writesWritten_.load(); }
    uint64_t Batches() const { return batches_.load(); }
    uint64_t Failures() const { return failures_.load(); }
    size_t Pending() const; // queued, and left waiting by a batch the file did not take
    const HistorySettings &Settings() const { return settings_; }

private:
    struct Row {
        QString series;
        int64_t timeMs;
        fbhost::TagValue value;
        int quality;
    };
    void Work();
    bool TryOpen(QString *error);
    void CloseFiles();
    void SetTrouble(const QString &why);
    bool Flush(std::vector<Row> &rows, std::vector<WriteRow> &writes, QString *why);
    void Prune();
    int64_t SeriesId(const QString &name, bool create);

    HistorySettings settings_;
    const Clock &clock_;
    sqlite3 *write_ = nullptr; // the writer thread's
    sqlite3 *read_ = nullptr;  // queries, under readLock_
    std::mutex readLock_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::vector<Row> queue_;
    std::vector<WriteRow> writesQueue_;
    bool stopping_ = false;
    std::thread thread_;
    std::atomic<uint64_t> written_{0}, pruned_{0}, batches_{0}, failures_{0}, writesWritten_{0};
    std::vector<std::pair<QString, int64_t>> ids_; // writer's cache of series ids
    QString trouble_;                              // under lock_
    uint64_t failuresAtTrouble_ = 0;               // under lock_
    uint64_t waitedAtTrouble_ = 0;                 // under lock_: changes the trouble held that went in
    std::atomic<size_t> held_{0};                  // changes a failed batch left waiting (the writer's)
    std::function<void(const QString &)> notice_;
};

} // namespace fbgate

#endif
