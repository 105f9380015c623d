// The history in-process on a clock the test moves: rows reach the file
// one batch interval after they are recorded, and go once they are older
// than the retention, without the test sleeping for either; a file that
// stops taking writes holds them back, said in words, without losing them.
#include "host/gate/history/history.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/resource.h>

using fbgate::History;
using fbgate::HistoryPoint;
using fbgate::HistorySettings;
using fbgate::ManualClock;
using fbgate::Quality;

namespace {

constexpr int64_t kDayMs = 86400000;

// Waits (in real time, a few milliseconds) for the history's thread to
// notice a move of the clock; it looks every millisecond. With stepMs, the
// clock moves on by that much each time it looks: a thread that began its
// wait after the test's last move then still reaches its deadline.
bool Becomes(const std::function<bool()> &done, ManualClock *clock = nullptr, int64_t stepMs = 0) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > 5000) return false;
        QThread::msleep(1);
        if (clock) clock->Advance(stepMs);
    }
    return true;
}

QVector<HistoryPoint> Rows(History &h, const QString &series) {
    QVector<HistoryPoint> points;
    bool truncated = false;
    QString error;
    EXPECT_TRUE(h.Query(series, 0, INT64_MAX / 2, 0, 1000, &points, &truncated, &error))
        << error.toStdString();
    return points;
}

fbhost::TagValue Number(double v) {
    fbhost::TagValue value;
    value.number = v;
    return value;
}

TEST(GateHistory, RowsGoInBatchesAtTheClocksPace) {
    QTemporaryDir dir;
    ManualClock clock;
    HistorySettings s;
    s.path = dir.filePath("h.db");
    s.flushMs = 60000; // a minute: nothing is written in the real time the test takes
    History h(s, clock);
    QString error;
    ASSERT_TRUE(h.Open(&error)) << error.toStdString();
    h.Record("D0@1", clock.WallMs(), Number(7), Quality::Good);
    h.Record("D0@1", clock.WallMs() + 1, Number(8), Quality::Stale);
    QThread::msleep(50);
    EXPECT_EQ(h.RowsWritten(), 0u);
    EXPECT_EQ(h.Pending(), 2u);
    clock.Advance(60000);
    ASSERT_TRUE(Becomes([&] { return h.RowsWritten() == 2; }, &clock, 60000)) << h.RowsWritten();
    EXPECT_EQ(h.Batches(), 1u);
    const QVector<HistoryPoint> rows = Rows(h, "D0@1");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].value, 7);
    EXPECT_EQ(rows[1].value, 8);
    EXPECT_EQ(rows[1].quality, static_cast<int>(Quality::Stale));
    h.Close();
}

TEST(GateHistory, RowsOlderThanTheRetentionArePruned) {
    QTemporaryDir dir;
    ManualClock clock;
    HistorySettings s;
    s.path = dir.filePath("h.db");
    s.flushMs = 100;
    s.retentionDays = 2;
    History h(s, clock);
    QString error;
    ASSERT_TRUE(h.Open(&error)) << error.toStdString();
    const int64_t start = clock.WallMs();
    h.Record("D0@1", start, Number(1), Quality::Good);
    ASSERT_TRUE(Becomes([&] { return h.RowsWritten() == 1; }, &clock, 100));
    // A day later a second row; the first is a day old, kept.
    clock.Advance(kDayMs);
    h.Record("D0@1", clock.WallMs(), Number(2), Quality::Good);
    ASSERT_TRUE(Becomes([&] { return h.RowsWritten() == 2; }, &clock, 100));
    EXPECT_EQ(h.RowsPruned(), 0u);
    // Two more days: the first row is past the retention and goes at the
    // next hourly prune; the second is not.
    clock.Advance(kDayMs + 3600 * 1000);
    ASSERT_TRUE(Becomes([&] { return h.RowsPruned() == 1; }, &clock, 100)) << h.RowsPruned();
    const QVector<HistoryPoint> rows = Rows(h, "D0@1");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].value, 2);
    h.Close();
}

// The process's file size limit, set for one test (each ctest entry is a
// process of its own) and lifted again; SIGXFSZ ignored meanwhile, so that
// a write past it fails with EFBIG instead of ending the process.
class FileSizeLimit {
public:
    FileSizeLimit() {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        Lift();
        std::signal(SIGXFSZ, old_);
    }
    void Set(rlim_t bytes) {
        rlimit l = saved_;
        l.rlim_cur = bytes;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &l), 0);
    }
    void Lift() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
    void (*old_)(int) = SIG_DFL;
};

// The file stops growing (the file size limit, as a full disk would stop
// it): the trouble is said once, in words; the changes wait in memory, the
// oldest beyond the bound dropped and counted; once the file grows again
// every change that waited goes in and the end is said with the figures.
TEST(GateHistory, ChangesWaitWhileTheFileCannotGrow) {
    QTemporaryDir dir;
    ManualClock clock;
    HistorySettings s;
    s.path = dir.filePath("h.db");
    s.flushMs = 100;
    History h(s, clock);
    std::mutex lock;
    QStringList said;
    h.SetNotice([&](const QString &text) {
        std::lock_guard<std::mutex> l(lock);
        said.append(text);
    });
    const auto notices = [&] {
        std::lock_guard<std::mutex> l(lock);
        return said;
    };
    QString error;
    ASSERT_TRUE(h.Open(&error)) << error.toStdString();
    h.Record("D0@1", clock.WallMs(), Number(1), Quality::Good);
    ASSERT_TRUE(Becomes([&] { return h.RowsWritten() == 1; }, &clock, 100));

    // The log (-wal) grows at its end: no write past its size goes in.
    FileSizeLimit limit;
    limit.Set(static_cast<rlim_t>(QFileInfo(s.path + "-wal").size()));
    const int64_t t = clock.WallMs() + 1;
    for (int i = 0; i < 60; ++i)
        h.Record("D1@1", t + i, Number(i), Quality::Good);
    ASSERT_TRUE(Becomes([&] { return !h.Trouble().isEmpty(); }, &clock, 100));
    EXPECT_TRUE(
        h.Trouble().startsWith("history " + s.path +
                               ": cannot write: the file size limit of the process is reached (disk I/O "
                               "error: File too large); changes wait in memory until it can"))
        << h.Trouble().toStdString();
    ASSERT_TRUE(Becomes([&] { return h.Pending() == 60; }, &clock, 100)) << h.Pending();
    EXPECT_EQ(h.Failures(), 0u);
    // More than the bound: the oldest (D1's) go, counted.
    for (size_t i = 0; i < History::kHoldLimit; ++i)
        h.Record("D2@1", t + 100 + static_cast<int64_t>(i), Number(static_cast<double>(i % 1000)),
                 Quality::Good);
    ASSERT_TRUE(Becomes([&] { return h.Pending() == History::kHoldLimit; }, &clock, 500)) << h.Pending();
    EXPECT_EQ(h.Failures(), 60u);
    EXPECT_EQ(h.RowsWritten(), 1u);
    EXPECT_EQ(notices().size(), 1) << notices().join('\n').toStdString();

    limit.Lift();
    ASSERT_TRUE(Becomes([&] { return h.Trouble().isEmpty(); }, &clock, 500)) << h.Trouble().toStdString();
    EXPECT_EQ(h.RowsWritten(), 1u + History::kHoldLimit);
    EXPECT_EQ(h.Pending(), 0u);
    const QStringList all = notices();
    ASSERT_EQ(all.size(), 2) << all.join('\n').toStdString();
    EXPECT_EQ(all[1], QString("history %1: writing again (%2 changes that waited written, 60 lost meanwhile)")
                          .arg(s.path)
                          .arg(History::kHoldLimit));
    EXPECT_EQ(Rows(h, "D0@1").size(), 1);
    EXPECT_EQ(Rows(h, "D1@1").size(), 0);
    QVector<HistoryPoint> points;
    bool truncated = false;
    ASSERT_TRUE(h.Query("D2@1", 0, INT64_MAX / 2, 0, 2 * History::kHoldLimit, &points, &truncated, &error));
    EXPECT_EQ(static_cast<size_t>(points.size()), History::kHoldLimit);
    h.Close();
}

} // namespace
