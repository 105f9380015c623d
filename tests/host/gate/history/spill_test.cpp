// The MQTT backlog's overflow in the history file: messages come back in
// the order they went in, the oldest go past the limit (counted), an
// earlier run's are not taken for this one's, and the history's own tables
// are left alone.
#include "host/gate/history/history.h"
#include "host/gate/history/spill.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sqlite3.h>

using fbgate::HistorySpill;
using fbgate::SpilledMessage;

namespace {

std::vector<SpilledMessage> Messages(int from, int count) {
    std::vector<SpilledMessage> out;
    for (int i = from; i < from + count; ++i)
        out.push_back(SpilledMessage{QString("t/1/D%1").arg(i % 3), QByteArray::number(i)});
    return out;
}

QStringList Payloads(const std::vector<SpilledMessage> &messages) {
    QStringList out;
    for (const SpilledMessage &m : messages)
        out << QString::fromUtf8(m.payload);
    return out;
}

TEST(HistorySpill, MessagesComeBackInOrderAndTheOldestGoPastTheLimit) {
    QTemporaryDir dir;
    HistorySpill spill;
    QString error;
    ASSERT_TRUE(spill.Open(dir.filePath("history.db"), 10, &error)) << error.toStdString();
    size_t dropped = 99;
    ASSERT_TRUE(spill.Put(Messages(0, 6), &dropped, &error)) << error.toStdString();
    EXPECT_EQ(dropped, 0u);
    ASSERT_TRUE(spill.Put(Messages(6, 6), &dropped, &error));
    EXPECT_EQ(dropped, 2u); // 12 for 10 places: 0 and 1 go
    EXPECT_EQ(spill.Size(), 10u);
    EXPECT_EQ(Payloads(spill.Peek(4)), QStringList({"2", "3", "4", "5"}));
    EXPECT_EQ(spill.Peek(4)[1].topic, "t/1/D0");
    // What Peek gave stays until dropped.
    spill.Drop(3);
    EXPECT_EQ(spill.Size(), 7u);
    EXPECT_EQ(Payloads(spill.Peek(100)), QStringList({"5", "6", "7", "8", "9", "10", "11"}));
    // An empty payload (a retained value cleared) is kept as one.
    ASSERT_TRUE(spill.Put({SpilledMessage{"t/1/M0", QByteArray()}}, &dropped, &error));
    EXPECT_EQ(spill.Peek(100).back().payload, QByteArray());
    EXPECT_EQ(spill.Peek(100).back().topic, "t/1/M0");
    spill.Clear();
    EXPECT_EQ(spill.Size(), 0u);
    EXPECT_TRUE(spill.Peek(10).empty());
}

TEST(HistorySpill, AnEarlierRunsMessagesAreNotThisOnesAndTheHistoryStays) {
    QTemporaryDir dir;
    const QString path = dir.filePath("history.db");
    QString error;
    {
        fbgate::HistorySettings settings;
        settings.path = path;
        fbgate::History history(settings);
        ASSERT_TRUE(history.Open(&error)) << error.toStdString();
        history.Close();
    }
    {
        HistorySpill spill;
        ASSERT_TRUE(spill.Open(path, 100, &error)) << error.toStdString();
        size_t dropped = 0;
        ASSERT_TRUE(spill.Put(Messages(0, 5), &dropped, &error));
    }
    // Left as a crash leaves it: rows in the table.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO mqtt_backlog(topic, payload) VALUES('t/1/D0', x'31');", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    HistorySpill again;
    ASSERT_TRUE(again.Open(path, 100, &error)) << error.toStdString();
    EXPECT_EQ(again.Size(), 0u);
    EXPECT_TRUE(again.Peek(10).empty());
    // The history's tables are still there beside it.
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT count(*) FROM sqlite_master WHERE name IN ('series', 'readings', 'writes')",
                       -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 3);
    sqlite3_finalize(s);
    sqlite3_close(db);
}

TEST(HistorySpill, AFileThatCannotBeOpenedSaysWhy) {
    HistorySpill spill;
    QString error;
    EXPECT_FALSE(spill.Open("/nonexistent-folder/history.db", 10, &error));
    EXPECT_TRUE(error.contains("/nonexistent-folder/history.db")) << error.toStdString();
    size_t dropped = 0;
    EXPECT_FALSE(spill.Put(Messages(0, 1), &dropped, &error));
    EXPECT_TRUE(spill.Peek(1).empty());
}

} // namespace
