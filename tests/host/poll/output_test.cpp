// What fbpoll prints: the table, plain lines, JSON, CSV, the frame trace
// and the statistics, from fixed snapshots and counters.
#include "host/core/results.h"
#include "host/poll/output.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using namespace fbpoll;

namespace {

// Builds one tag's snapshot entry. The text goes through the real ParseTag, so the tag carries the
// same parsed fields as one from the command line.
TagValues Values(const char *text, int station, QVector<uint32_t> values, TagValues::Status status,
                 const char *why = "") {
    TagValues v;
    QString error;
    EXPECT_TRUE(ParseTag(text, &v.tag, &error));
    // The station is set by hand because the sample texts carry no @ suffix.
    v.station = station;
    v.values = values;
    // Resizes the flags to one per value and gives them all the same state: false for Never, true
    // for Ok and Stale. A test that needs a mixture overwrites them afterwards.
    v.known.fill(status != TagValues::Never, values.size());
    v.status = status;
    v.why = why;
    return v;
}

// Fresh values, stale ones, and a counter never read (its 0 means nothing).
Snapshot Sample() {
    Snapshot s;
    s.cycle = 3;
    // The same time appears as "2.41 s" in the table and as 2410.0 in CSV.
    s.timeMs = 2410.0;
    // Ten values force a second table row, and the ninth, 65535, tells the decimal, signed and hex
    // formats apart.
    s.tags = {Values("D0:10", 1, {1, 2, 3, 4, 5, 6, 7, 8, 65535, 10}, TagValues::Ok),
              Values("M0:4", 2, {0, 1, 0, 1}, TagValues::Stale, "abandoned after 3 tries"),
              Values("DRC200", 1, {0}, TagValues::Never, "refused by the PLC: illegal address (A)")};
    return s;
}

TEST(Output, TableRowsWrapEightRegisters) {
    // Ten registers split into eight and two, and the second row is labelled with its own first
    // register, D0 + 8 = D8. A reason follows in parentheses only for the tags that are not ok.
    const QString table = RenderTable(Sample(), ValueFormat::Decimal, "fbpoll  tcp 10.0.0.5:500");
    EXPECT_EQ(table.toStdString(),
              QString("fbpoll  tcp 10.0.0.5:500  cycle 3  2.41 s\n"
                      "TAG      ST  STATUS  VALUES\n"
                      "D0:10     1  ok      D0     1 2 3 4 5 6 7 8\n"
                      "                     D8     65535 10\n"
                      "M0:4      2  stale   M0     0 1 0 1  (abandoned after 3 tries)\n"
                      "DRC200    1  unread  DRC200 -  (refused by the PLC: illegal address (A))\n")
                  .toStdString());
}

TEST(Output, PlainLinesSayWhatIsNotFresh) {
    // In signed format a register is read as 16-bit two's complement, so 65535 becomes 65535 -
    // 65536 = -1.
    EXPECT_EQ(RenderPlain(Sample(), ValueFormat::Signed),
              QString("[cycle 3] D0:10 = 1 2 3 4 5 6 7 8 -1 10\n"
                      "[cycle 3] M0:4 = 0 1 0 1 (stale: abandoned after 3 tries)\n"
                      "[cycle 3] DRC200 = - (refused by the PLC: illegal address (A))\n"));
    Snapshot once = Sample();
    // Cycle 0 is labelled "[once]" instead of with a number.
    once.cycle = 0;
    once.tags.resize(1);
    EXPECT_EQ(
        RenderPlain(once, ValueFormat::Hex),
        QString("[once] D0:10 = 0x0001 0x0002 0x0003 0x0004 0x0005 0x0006 0x0007 0x0008 0xFFFF 0x000A\n"));
}

TEST(Output, OnlyTheElementsNeverReadAreUnknown) {
    Snapshot s;
    s.cycle = 1;
    s.tags = {Values("D100:3", 1, {7, 0, 9}, TagValues::Never, "not read yet")};
    // Replaces the all-false flags that Never produced: D100 and D102 are known, D101 is not. The
    // output must follow these flags element by element and not the status of the tag, so 7 and 9
    // stay visible.
    s.tags[0].known = {true, false, true};
    EXPECT_EQ(RenderPlain(s, ValueFormat::Decimal), QString("[cycle 1] D100:3 = 7 - 9 (not read yet)\n"));
    const QJsonObject o = QJsonDocument::fromJson(RenderJson(s, ValueFormat::Decimal).toUtf8()).object();
    // A default QJsonValue is null, which keeps the unknown element's place in the array.
    EXPECT_EQ(o["tags"].toArray()[0].toObject()["values"].toArray(), QJsonArray({7, QJsonValue(), 9}));
    // The row names the element itself, D100 + 1 = D101, and leaves the value field empty instead
    // of printing the placeholder 0.
    EXPECT_TRUE(RenderCsv(s, ValueFormat::Decimal, false).contains(",D100:3,D101,1,not read yet,\n"));
}

TEST(Output, JsonLineCarriesNumbersOrHexStrings) {
    const QString line = RenderJson(Sample(), ValueFormat::Decimal);
    ASSERT_TRUE(line.endsWith('\n'));
    // Exactly one newline, at the end, lets a reader take the output line by line, one object per
    // cycle.
    EXPECT_EQ(line.count('\n'), 1);
    const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
    EXPECT_EQ(o["cycle"].toInt(), 3);
    EXPECT_DOUBLE_EQ(o["time_ms"].toDouble(), 2410.0);
    const QJsonObject m = o["tags"].toArray()[1].toObject();
    EXPECT_EQ(m["tag"].toString(), "M0:4");
    EXPECT_EQ(m["area"].toString(), "M");
    EXPECT_EQ(m["station"].toInt(), 2);
    // A stale tag's reason gets the prefix "stale: "; a tag never read shows its reason alone.
    EXPECT_EQ(m["status"].toString(), "stale: abandoned after 3 tries");
    EXPECT_EQ(m["values"].toArray(), QJsonArray({0, 1, 0, 1}));
    // Never read: null, and the status says why.
    const QJsonObject drc = o["tags"].toArray()[2].toObject();
    EXPECT_EQ(drc["values"].toArray(), QJsonArray({QJsonValue()}));
    EXPECT_EQ(drc["status"].toString(), "refused by the PLC: illegal address (A)");

    const QJsonObject hex = QJsonDocument::fromJson(RenderJson(Sample(), ValueFormat::Hex).toUtf8()).object();
    const QJsonArray d = hex["tags"].toArray()[0].toObject()["values"].toArray();
    // Index 8 is the 65535 register. In hex mode registers become strings, since JSON has no hex
    // numbers.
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
    // After the removal index 0 is the stale M0:4. Its new reason holds a comma and quotes, which
    // force the CSV field into quotes with each inner quote doubled. The DRC200 status has
    // neither, so it stays bare.
    s.tags[0].why = "refused by the PLC: illegal value (2), \"x\"";
    EXPECT_EQ(RenderCsv(s, ValueFormat::Decimal, true),
              QString("cycle,time_ms,tag,element,station,status,value\n"
                      "3,2410.0,M0:4,M0,2,\"stale: refused by the PLC: illegal value (2), \"\"x\"\"\",0\n"
                      "3,2410.0,M0:4,M1,2,\"stale: refused by the PLC: illegal value (2), \"\"x\"\"\",1\n"
                      "3,2410.0,M0:4,M2,2,\"stale: refused by the PLC: illegal value (2), \"\"x\"\"\",0\n"
                      "3,2410.0,M0:4,M3,2,\"stale: refused by the PLC: illegal value (2), \"\"x\"\"\",1\n"
                      "3,2410.0,DRC200,DRC200,1,refused by the PLC: illegal address (A),\n"));
}

TEST(Output, FrameTraceInHexAndAscii) {
    // The literal is split after \x02 because a hex escape takes every hex digit that follows, and
    // the 0140C7 would become part of it. The frame has 8 bytes, and C7 is the sum of the five
    // before it: 02 + 30 + 31 + 34 + 30 in hex. In the text column the two control bytes show as
    // dots.
    const FrameEvent e{FrameDirection::Out, 1234.0,
                       QByteArray("\x02"
                                  "0140C7\x03"),
                       QString()};
    EXPECT_EQ(RenderFrame(e), QString("    1.234 TX   8  02 30 31 34 30 43 37 03 |.0140C7.|\n"));
    // An event without bytes still gets its line: length 0, an empty text column, then the note.
    const FrameEvent r{FrameDirection::In, 0, QByteArray(), "no reply in 250 ms, code 0"};
    EXPECT_EQ(RenderFrame(r), QString("    0.000 RX   0   ||  no reply in 250 ms, code 0\n"));
}

// One row: unsorted samples, the percentage, and the value expected.
struct PercentileCase {
    std::vector<double> samples;
    double p;
    double expected;
};

class Percentiles : public ::testing::TestWithParam<PercentileCase> {};

TEST_P(Percentiles, NearestRank) {
    // Nearest rank picks an actual sample, the one at position ceil(p / 100 * n) in sorted order,
    // and never interpolates. For the ten samples below, p = 50 gives rank 5 of 1 1 2 3 3 4 5 5 6
    // 9, which is 3. No samples give 0.
    EXPECT_DOUBLE_EQ(Percentile(GetParam().samples, GetParam().p), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Percentiles,
                         ::testing::Values(PercentileCase{{}, 99, 0.0}, PercentileCase{{5}, 99, 5},
                                           // 100 samples 1..100: the 99th is 99.
                                           PercentileCase{[] {
                                                              std::vector<double> v;
                                                              // Filled from 100 down to 1, so the right answer
                                                              // depends on the samples being put in order first.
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
    // The figures must add up: 11 exchanges are 10 frames sent plus 1 not sent, and also 8 good
    // plus 2 retried plus 1 abandoned. Loss is (11 - 8) / 11 = 27.27 %, so the unsent exchange
    // counts as lost, while frames per cycle is 10 / 4 = 2.50.
    c.exchanges = 11;
    c.framesSent = 10;
    c.notSent = 1;
    c.good = 8;
    c.retried = 2;
    c.abandoned = 1;
    c.noReply = 2;
    // Totals by code alone. The results below split them further by outcome and PLC error, so the
    // two retries here become one without a reply and one with the link down.
    c.resultCodes = {{ResultRetry, 2}, {ResultDone, 8}, {ResultBadReply, 1}};
    c.results = {{std::make_tuple(ResultRetry, Outcome::NoReply, '0'), 1},
                 {std::make_tuple(ResultRetry, Outcome::LinkDown, '0'), 1},
                 {std::make_tuple(ResultDone, Outcome::Reply, '0'), 8},
                 {std::make_tuple(ResultBadReply, Outcome::PlcRefused, 'A'), 1}};
    // The mean is 360 / 8 = 45, and the p99 rank is ceil(7.92) = 8, the largest sample.
    c.latencyMs = {10, 20, 30, 40, 50, 60, 70, 80};
    c.discardedBytes = 13;
    EXPECT_EQ(StatisticsText(s),
              QString("--- statistics: 4 cycles in 2.28 s\n"
                      "frames sent 10, good 8, retried 2, abandoned 1, loss 27.27 %\n"
                      "reply latency mean 45.0 ms, p99 80.0 ms (8 replies)\n"
                      "frames per poll cycle 2.50\n"
                      "result codes 0 retry (no reply) x1, 0 retry (link down) x1, 1 ok x8, "
                      "71 refused by the PLC (A: illegal address) x1\n"
                      "no reply 2, incomplete 0, link lost 0, reopened 0, stale bytes dropped 13, noise 0, "
                      "not sent (link down) 1\n"));
    const QJsonObject j =
        QJsonDocument::fromJson(StatisticsJson(s).toUtf8()).object()["statistics"].toObject();
    EXPECT_EQ(j["frames_sent"].toInt(), 10);
    EXPECT_EQ(j["not_sent"].toInt(), 1);
    // The JSON figure is rounded to two decimals like the text, not left as 27.2727...
    EXPECT_DOUBLE_EQ(j["loss_percent"].toDouble(), 27.27);
    EXPECT_DOUBLE_EQ(j["latency_mean_ms"].toDouble(), 45.0);
    EXPECT_DOUBLE_EQ(j["latency_p99_ms"].toDouble(), 80.0);
    EXPECT_DOUBLE_EQ(j["frames_per_cycle"].toDouble(), 2.5);
    // JSON object keys are strings, so the code is looked up as "71".
    EXPECT_EQ(j["result_codes"].toObject()["71"].toInt(), 1);
    // Entry 3 is the refusal, the last of the four results, in the same order as the text lists
    // them.
    const QJsonObject refused = j["results"].toArray()[3].toObject();
    EXPECT_EQ(refused["code"].toInt(), ResultBadReply);
    EXPECT_EQ(refused["meaning"].toString(), "refused by the PLC (A: illegal address)");
    EXPECT_EQ(refused["count"].toInt(), 1);

    // One reply is one reply.
    c.latencyMs = {12};
    EXPECT_TRUE(StatisticsText(s).contains("reply latency mean 12.0 ms, p99 12.0 ms (1 reply)\n"))
        << StatisticsText(s).toStdString();
}

// Times in ms with three decimals at most, percentages and ratios with two:
// no binary noise in the figures.
TEST(Output, JsonFiguresAsPeopleWriteThem) {
    RunSummary s;
    s.cycles = 7;
    s.elapsedMs = 0.6037759999999999;
    ExchangeCounters &c = s.counters;
    // With 2 good of 3 exchanges the loss is 33.33 %, and 3 frames over 7 cycles round from 0.4286
    // to 0.43.
    c.exchanges = c.framesSent = 3;
    c.good = 2;
    // The mean is 0.16172835, which rounds to 0.162; the p99 rank is ceil(1.98) = 2, so 0.2.
    c.latencyMs = {0.1234567, 0.2};
    const QString line = StatisticsJson(s);
    // Checked on the raw text, because parsing it back to a double could hide extra digits. Where
    // a comma ends the pattern, it proves that no digit follows.
    EXPECT_TRUE(line.contains("\"elapsed_ms\":0.604")) << line.toStdString();
    EXPECT_TRUE(line.contains("\"loss_percent\":33.33,")) << line.toStdString();
    EXPECT_TRUE(line.contains("\"latency_mean_ms\":0.162,")) << line.toStdString();
    EXPECT_TRUE(line.contains("\"latency_p99_ms\":0.2,")) << line.toStdString();
    EXPECT_TRUE(line.contains("\"frames_per_cycle\":0.43,")) << line.toStdString();
    Snapshot snap;
    snap.cycle = 1;
    snap.timeMs = 1234.56789123;
    EXPECT_TRUE(RenderJson(snap, ValueFormat::Decimal).contains("\"time_ms\":1234.568"));
}

// One row: what the driver reported for an exchange and the words it must become.
struct ResultCase {
    int code;
    Outcome outcome;
    char plcError;
    const char *text;
};

class ResultNames : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ResultNames, InWordsATechnicianReads) {
    const ResultCase &r = GetParam();
    EXPECT_EQ(ResultText(r.code, r.outcome, r.plcError), QString(r.text));
}

// Adding 100 to a code marks another link's request: 141 reads like 41 with that remark at the
// end. Code 71 depends on the outcome, naming the PLC's error for a refusal and a bad reply
// otherwise. A retry leaves the error character out, and a code outside the known set is still
// printed with its number.
INSTANTIATE_TEST_SUITE_P(
    Table, ResultNames,
    ::testing::Values(
        ResultCase{1, Outcome::Reply, '0', "1 ok"},
        ResultCase{0, Outcome::NoReply, '0', "0 retry (no reply)"},
        ResultCase{0, Outcome::PlcRefused, '4', "0 retry (refused by the PLC)"},
        ResultCase{100, Outcome::Reply, '0', "100 ok, another link's request"},
        ResultCase{41, Outcome::NoReply, '0', "41 abandoned: nothing received (no reply)"},
        ResultCase{44, Outcome::LinkDown, '0', "44 abandoned: nothing received (link down)"},
        ResultCase{71, Outcome::PlcRefused, 'A', "71 refused by the PLC (A: illegal address)"},
        ResultCase{71, Outcome::PlcRefused, '2', "71 refused by the PLC (2: illegal value)"},
        ResultCase{71, Outcome::Reply, '0',
                   "71 abandoned: bad reply: wrong length, checksum, station or command"},
        ResultCase{82, Outcome::Incomplete, '0', "82 abandoned: incomplete reply"},
        ResultCase{11, Outcome::Reply, '0', "11 abandoned: a request kind the driver cannot judge"},
        ResultCase{141, Outcome::NoReply, '0',
                   "141 abandoned: nothing received (no reply), another link's request"},
        ResultCase{171, Outcome::PlcRefused, '9',
                   "171 refused by the PLC (9: cannot run: function not supported), another link's request"},
        ResultCase{55, Outcome::Reply, '0', "55 unknown result code"}));

// One row: how the last try ended, the PLC's error character, the number of tries, and the reason
// shown beside the tag.
struct AbandonCase {
    Outcome outcome;
    char plcError;
    int tries;
    const char *text;
};

class AbandonedNames : public ::testing::TestWithParam<AbandonCase> {};

TEST_P(AbandonedNames, SayWhy) {
    const AbandonCase &a = GetParam();
    EXPECT_EQ(AbandonedText(a.outcome, a.plcError, a.tries), QString(a.text));
}

// Refusals and a lost link are explained by their cause, so their 3 tries are not mentioned. Other
// outcomes give the count, with "try" in the singular for 1.
INSTANTIATE_TEST_SUITE_P(Table, AbandonedNames,
                         ::testing::Values(AbandonCase{Outcome::PlcRefused, 'A', 3,
                                                       "refused by the PLC: illegal address (A)"},
                                           AbandonCase{Outcome::LinkDown, '0', 3, "link down"},
                                           AbandonCase{Outcome::NoReply, '0', 3, "abandoned after 3 tries"},
                                           AbandonCase{Outcome::Reply, '0', 1, "abandoned after 1 try"}));

TEST(Output, TheTableIsRedrawnInPlace) {
    char *buffer = nullptr;
    size_t size = 0;
    // open_memstream grows the buffer itself and updates buffer and size only on fflush or fclose.
    // The caller must free the buffer after closing the stream.
    FILE *out = open_memstream(&buffer, &size);
    {
        // Scoped so that the Output is destroyed while its stream is still open.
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
    // The sequence moves the cursor up four lines and clears to the end of the screen. It must
    // appear once for two cycles, since the first drawing has nothing to replace.
    EXPECT_EQ(text.count("\x1b[4A\x1b[J"), 1) << text.toStdString();
    EXPECT_TRUE(text.indexOf("cycle 4") > text.indexOf("\x1b[4A")) << text.toStdString();
}

} // namespace

namespace {

// Cycles back to back into a file: held, then written in one go before
// anything else and at the end, in their order.
TEST(Output, BatchedCyclesAreWrittenBeforeAnythingElse) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    {
        // Cycles and notices share one stream here, so their relative order can be read from a
        // single buffer.
        Output o(OutputMode::Plain, ValueFormat::Decimal, out, out);
        o.SetBatching(true);
        Snapshot s = Sample();
        s.tags.resize(1);
        o.Cycle(s);
        s.cycle = 4;
        o.Cycle(s);
        // The flush brings size up to date, so 0 means the Output itself is holding the text and
        // not that stdio has buffered it.
        fflush(out);
        EXPECT_EQ(size, 0u) << "written before a batch was due";
        // A notice must first push out the held cycles, or it would appear ahead of lines that
        // came before it.
        o.Notice("link lost");
        fflush(out);
        EXPECT_EQ(std::string(buffer, size), "[cycle 3] D0:10 = 1 2 3 4 5 6 7 8 65535 10\n"
                                             "[cycle 4] D0:10 = 1 2 3 4 5 6 7 8 65535 10\n"
                                             "fbpoll: link lost\n");
        s.cycle = 5;
        // Nothing follows this cycle, so only the end of the Output's life can write it out.
        o.Cycle(s);
    }
    fclose(out);
    const std::string text(buffer, size);
    free(buffer);
    EXPECT_EQ(text, "[cycle 3] D0:10 = 1 2 3 4 5 6 7 8 65535 10\n"
                    "[cycle 4] D0:10 = 1 2 3 4 5 6 7 8 65535 10\n"
                    "fbpoll: link lost\n"
                    "[cycle 5] D0:10 = 1 2 3 4 5 6 7 8 65535 10\n");
}

// Held text is written once it is older than the hold time.
TEST(Output, ABatchIsWrittenWithinTheHoldTime) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    QString text;
    {
        Output o(OutputMode::Json, ValueFormat::Decimal, out, stderr);
        o.SetBatching(true);
        Snapshot s = Sample();
        o.Cycle(s);
        // usleep counts microseconds, hence the factor 1000. The extra 20 ms put the first cycle
        // clearly past the hold time.
        usleep((Output::kHoldMs + 20) * 1000);
        s.cycle = 4;
        // This call finds the held text too old and writes it together with the new cycle, hence
        // two lines.
        o.Cycle(s);
        fflush(out);
        // Copied while the Output is still alive; after the block its destruction would write any
        // held text and the check would prove nothing about the hold time.
        text = QString::fromUtf8(buffer, static_cast<int>(size));
    }
    EXPECT_EQ(text.count('\n'), 2) << text.toStdString();
    EXPECT_TRUE(text.contains("{\"cycle\":4,")) << text.toStdString();
    fclose(out);
    free(buffer);
}

} // namespace
