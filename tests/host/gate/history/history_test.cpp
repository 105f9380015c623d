// The history in-process on a clock the test moves: rows reach the file
// one batch interval after they are recorded, and go once they are older
// than the retention, without the test sleeping for either.
#include "host/gate/history/history.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <gtest/gtest.h>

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

} // namespace
