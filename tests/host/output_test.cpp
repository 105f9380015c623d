// What fbpoll prints: the table, plain lines, JSON, CSV, the frame trace
// and the statistics, from fixed snapshots and counters.
#include "host/output.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace fbpoll;

namespace {

TagValues Values(const char *text, int station, QVector<uint32_t> values, TagValues::Status status) {
    TagValues v;
    QString error;
    EXPECT_TRUE(ParseTag(text, &v.tag, &error));
    v.station = station;
    v.values = values;
    v.status = status;
    return v;
}

Snapshot Sample() {
    Snapshot s;
    s.cycle = 3;
    s.timeMs = 2410.0;
    s.tags = {Values("D0:10", 1, {1, 2, 3, 4, 5, 6, 7, 8, 65535, 10}, TagValues::Ok),
              Values("M0:4", 2, {0, 1, 0, 1}, TagValues::Stale),
              Values("DRC200", 1, {70000}, TagValues::Never)};
    return s;
}

TEST(Output, TableRowsWrapEightRegisters) {
    const QString table = RenderTable(Sample(), ValueFormat::Decimal, "fbpoll  tcp 10.0.0.5:500");
    EXPECT_EQ(table, QString("fbpoll  tcp 10.0.0.5:500  cycle 3  2.41 s\n"
                             "TAG      ST  STATUS  VALUES\n"
                             "D0:10     1  ok      D0     1 2 3 4 5 6 7 8\n"
                             "                     D8     65535 10\n"
                             "M0:4      2  stale   M0     0 1 0 1\n"
                             "DRC200    1  unread  DRC200 70000\n"));
}

TEST(Output, PlainLinesSayWhatIsNotFresh) {
    EXPECT_EQ(RenderPlain(Sample(), ValueFormat::Signed), QString("[cycle 3] D0:10 = 1 2 3 4 5 6 7 8 -1 10\n"
                                                                  "[cycle 3] M0:4 = 0 1 0 1 (stale)\n"
                                                                  "[cycle 3] DRC200 = 70000 (unread)\n"));
    Snapshot once = Sample();
    once.cycle = 0;
    once.tags.resize(1);
    EXPECT_EQ(
        RenderPlain(once, ValueFormat::Hex),
        QString("[once] D0:10 = 0x0001 0x0002 0x0003 0x0004 0x0005 0x0006 0x0007 0x0008 0xFFFF 0x000A\n"));
}

TEST(Output, JsonLineCarriesNumbersOrHexStrings) {
    const QString line = RenderJson(Sample(), ValueFormat::Decimal);
    ASSERT_TRUE(line.endsWith('\n'));
    EXPECT_EQ(line.count('\n'), 1);
    const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
    EXPECT_EQ(o["cycle"].toInt(), 3);
    EXPECT_DOUBLE_EQ(o["time_ms"].toDouble(), 2410.0);
    const QJsonObject m = o["tags"].toArray()[1].toObject();
    EXPECT_EQ(m["tag"].toString(), "M0:4");
    EXPECT_EQ(m["area"].toString(), "M");
    EXPECT_EQ(m["station"].toInt(), 2);
    EXPECT_EQ(m["status"].toString(), "stale");
    EXPECT_EQ(m["values"].toArray(), QJsonArray({0, 1, 0, 1}));

    const QJsonObject hex = QJsonDocument::fromJson(RenderJson(Sample(), ValueFormat::Hex).toUtf8()).object();
    const QJsonArray d = hex["tags"].toArray()[0].toObject()["values"].toArray();
    EXPECT_EQ(d[8].toString(), "0xFFFF");
    // Points stay numbers.
    EXPECT_EQ(hex["tags"].toArray()[1].toObject()["values"].toArray()[1].toInt(), 1);
    const QJsonObject sgn =
        QJsonDocument::fromJson(RenderJson(Sample(), ValueFormat::Signed).toUtf8()).object();
    EXPECT_EQ(sgn["tags"].toArray()[0].toObject()["values"].toArray()[8].toInt(), -1);
}

TEST(Output, CsvOneRowPerElement) {
    Snapshot s = Sample();
    s.tags.remove(0);
    EXPECT_EQ(RenderCsv(s, ValueFormat::Decimal, true),
              QString("cycle,time_ms,tag,element,station,status,value\n"
                      "3,2410.0,M0:4,M0,2,stale,0\n"
                      "3,2410.0,M0:4,M1,2,stale,1\n"
                      "3,2410.0,M0:4,M2,2,stale,0\n"
                      "3,2410.0,M0:4,M3,2,stale,1\n"
                      "3,2410.0,DRC200,DRC200,1,unread,70000\n"));
}

TEST(Output, FrameTraceInHexAndAscii) {
    const FrameEvent e{FrameDirection::Out, 1234.0,
                       QByteArray("\x02"
                                  "0140C7\x03"),
                       QString()};
    EXPECT_EQ(RenderFrame(e), QString("    1.234 TX   8  02 30 31 34 30 43 37 03 |.0140C7.|\n"));
    const FrameEvent r{FrameDirection::In, 0, QByteArray(), "no reply in 250 ms, code 0"};
    EXPECT_EQ(RenderFrame(r), QString("    0.000 RX   0   ||  no reply in 250 ms, code 0\n"));
}

struct PercentileCase {
    std::vector<double> samples;
    double p;
    double expected;
};

class Percentiles : public ::testing::TestWithParam<PercentileCase> {};

TEST_P(Percentiles, NearestRank) {
    EXPECT_DOUBLE_EQ(Percentile(GetParam().samples, GetParam().p), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Percentiles,
                         ::testing::Values(PercentileCase{{}, 99, 0.0}, PercentileCase{{5}, 99, 5},
                                           // 100 samples 1..100: the 99th is 99.
                                           PercentileCase{[] {
                                                              std::vector<double> v;
                                                              for (int i = 100; i >= 1; --i)
                                                                  v.push_back(i);
                                                              return v;
                                                          }(),
                                                          99, 99},
                                           // 10 samples: rank ceil(9.9) = 10, the largest.
                                           PercentileCase{{3, 1, 4, 1, 5, 9, 2, 6, 5, 3}, 99, 9},
                                           PercentileCase{{3, 1, 4, 1, 5, 9, 2, 6, 5, 3}, 50, 3}));

TEST(Output, StatisticsText) {
    RunSummary s;
    s.cycles = 4;
    s.elapsedMs = 2280;
    ExchangeCounters &c = s.counters;
    c.framesSent = 10;
    c.good = 8;
    c.retried = 1;
    c.abandoned = 1;
    c.noReply = 2;
    c.resultCodes = {{0, 1}, {1, 8}, {41, 1}};
    c.latencyMs = {10, 20, 30, 40, 50, 60, 70, 80};
    c.discardedBytes = 13;
    EXPECT_EQ(
        StatisticsText(s),
        QString("--- statistics: 4 cycles in 2.28 s\n"
                "frames sent 10, good 8, retried 1, abandoned 1, loss 20.00 %\n"
                "reply latency mean 45.0 ms, p99 80.0 ms (8 replies)\n"
                "frames per poll cycle 2.50\n"
                "result codes 0 x1, 1 x8, 41 x1\n"
                "no reply 2, incomplete 0, link lost 0, reopened 0, stale bytes dropped 13, noise 0\n"));
    const QJsonObject j =
        QJsonDocument::fromJson(StatisticsJson(s).toUtf8()).object()["statistics"].toObject();
    EXPECT_EQ(j["frames_sent"].toInt(), 10);
    EXPECT_DOUBLE_EQ(j["loss_percent"].toDouble(), 20.0);
    EXPECT_DOUBLE_EQ(j["latency_mean_ms"].toDouble(), 45.0);
    EXPECT_DOUBLE_EQ(j["latency_p99_ms"].toDouble(), 80.0);
    EXPECT_DOUBLE_EQ(j["frames_per_cycle"].toDouble(), 2.5);
    EXPECT_EQ(j["result_codes"].toObject()["41"].toInt(), 1);
}

TEST(Output, TheTableIsRedrawnInPlace) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    {
        Output o(OutputMode::Table, ValueFormat::Decimal, out, stderr);
        Snapshot s = Sample();
        s.tags.resize(1); // heading, column names and two rows: four lines
        o.Cycle(s);
        s.cycle = 4;
        o.Cycle(s);
    }
    fclose(out);
    const QString text = QString::fromUtf8(buffer, static_cast<int>(size));
    free(buffer);
    EXPECT_EQ(text.count("\x1b[4A\x1b[J"), 1) << text.toStdString();
    EXPECT_TRUE(text.indexOf("cycle 4") > text.indexOf("\x1b[4A")) << text.toStdString();
}

} // namespace
