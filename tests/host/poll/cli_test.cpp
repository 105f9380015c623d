// The fbpoll executable as a user runs it: output formats, exit status and
// messages, against the embedded simulator and against fbsim over TCP.
#include "rig.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>
#include <gtest/gtest.h>

using namespace hosttest;

namespace {

QList<QJsonObject> JsonLines(const QString &out) {
    QList<QJsonObject> lines;
    for (const QString &l : out.split('\n', Qt::SkipEmptyParts)) {
        QJsonParseError e;
        const QJsonDocument d = QJsonDocument::fromJson(l.toUtf8(), &e);
        EXPECT_EQ(e.error, QJsonParseError::NoError) << l.toStdString();
        lines.append(d.object());
    }
    return lines;
}

QList<qint64> Values(const QJsonObject &tag) {
    QList<qint64> v;
    for (const QJsonValue &x : tag["values"].toArray())
        v.append(x.toVariant().toLongLong());
    return v;
}

class AgainstFbsim : public ::testing::Test {
protected:
    void Start(const QStringList &extra = {}) {
        QString error;
        ASSERT_TRUE(
            sim.Start(QStringList{"--tcp", "0", "--memory",
                                  WriteMemoryFile(dir, R"({"1": {"D0": [10, 0, 65535, 3, 4, 5, 6, 32768],
                                                                  "M1": 1, "M14": 1, "DRC200": 70000}})")} +
                          extra,
                      &error))
            << error.toStdString();
    }
    QTemporaryDir dir;
    FbsimProcess sim;
};

TEST_F(AgainstFbsim, OneCycleAsJsonIsExactlyThePlcsMemory) {
    Start();
    const ToolRun r = RunFbpoll({"--tcp", sim.tcp, "D0:8", "M0:16", "-1", "--json", "--timeout", "2000"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<QJsonObject> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 2) << r.out.toStdString();
    const QJsonObject cycle = lines[0];
    EXPECT_EQ(cycle["cycle"].toInt(), 1);
    const QJsonArray tags = cycle["tags"].toArray();
    ASSERT_EQ(tags.size(), 2);
    EXPECT_EQ(tags[0].toObject()["tag"].toString(), "D0:8");
    EXPECT_EQ(Values(tags[0].toObject()), QList<qint64>({10, 0, 65535, 3, 4, 5, 6, 32768}));
    EXPECT_EQ(Values(tags[1].toObject()), QList<qint64>({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(tags[1].toObject()["status"].toString(), "ok");
    const QJsonObject stats = lines[1]["statistics"].toObject();
    EXPECT_EQ(stats["frames_sent"].toInt(), 2);
    EXPECT_EQ(stats["good"].toInt(), 2);
    EXPECT_EQ(stats["loss_percent"].toDouble(), 0.0);
    EXPECT_EQ(stats["result_codes"].toObject()["1"].toInt(), 2);
}

TEST_F(AgainstFbsim, SignedAndHexValues) {
    Start();
    ToolRun r = RunFbpoll({"--tcp", sim.tcp, "D0:8", "DRC200", "-1", "--signed"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("[cycle 1] D0:8 = 10 0 -1 3 4 5 6 -32768\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("[cycle 1] DRC200 = 70000\n")) << r.out.toStdString();
    r = RunFbpoll({"--tcp", sim.tcp, "D2", "DRC200", "-1", "--hex"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("[cycle 1] D2 = 0xFFFF\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("[cycle 1] DRC200 = 0x00011170\n")) << r.out.toStdString();
}

TEST_F(AgainstFbsim, WriteThenReadBack) {
    Start();
    const ToolRun r = RunFbpoll(
        {"--tcp", sim.tcp, "--write", "D20=1,2,3", "--write", "Y5=1", "D20:3", "Y5", "-1", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<QJsonObject> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 4) << r.out.toStdString();
    EXPECT_EQ(lines[0]["write"].toString(), "D20:3");
    EXPECT_TRUE(lines[0]["written"].toBool());
    EXPECT_TRUE(lines[0]["read_back"].toBool());
    EXPECT_EQ(Values(lines[0]), QList<qint64>({1, 2, 3}));
    EXPECT_EQ(lines[1]["write"].toString(), "Y5");
    EXPECT_EQ(Values(lines[1]), QList<qint64>({1}));
    const QJsonArray tags = lines[2]["tags"].toArray();
    EXPECT_EQ(Values(tags[0].toObject()), QList<qint64>({1, 2, 3}));
    EXPECT_EQ(Values(tags[1].toObject()), QList<qint64>({1}));
}

// Writes that the driver cuts into several pieces, more than the five
// writes it serves in a row: the read-back goes out only after the last
// piece has ended, so it shows every value written; a second fbpoll, whose
// driver has never seen the write, reads the same from the PLC.
struct WriteCase {
    const char *name;
    std::vector<const char *> args;
    const char *tag;            // the tag to read back independently
    std::vector<qint64> values; // what the PLC then holds
};

class MultiPieceWrites : public AgainstFbsim, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(MultiPieceWrites, AreReadBackWhole) {
    Start();
    QStringList args{"--tcp", sim.tcp, "--json", "--timeout", "2000"};
    for (const char *a : GetParam().args)
        args << a;
    const ToolRun r = RunFbpoll(args);
    ASSERT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    const QList<QJsonObject> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 2) << r.out.toStdString();
    const QJsonObject w = lines[0];
    EXPECT_TRUE(w["written"].toBool());
    EXPECT_TRUE(w["read_back"].toBool());
    EXPECT_EQ(w["status"].toString(), "ok");
    EXPECT_EQ(w["differs"].toArray(), QJsonArray());
    const QList<qint64> expected(GetParam().values.begin(), GetParam().values.end());
    EXPECT_EQ(Values(w), expected) << r.out.toStdString();

    const ToolRun check =
        RunFbpoll({"--tcp", sim.tcp, GetParam().tag, "--once", "--json", "--timeout", "2000"});
    ASSERT_EQ(check.exitCode, 0) << check.err.toStdString();
    EXPECT_EQ(Values(JsonLines(check.out)[0]["tags"].toArray()[0].toObject()), expected)
        << check.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, MultiPieceWrites,
    ::testing::Values(
        // Eight points, one piece each, not all alike.
        WriteCase{"Points", {"--write", "M8=1,0,1,1,0,0,1,0"}, "M8:8", {1, 0, 1, 1, 0, 0, 1, 0}},
        WriteCase{"Outputs", {"--write", "Y3=0,1,1,0,1,1,0,1,0"}, "Y3:9", {0, 1, 1, 0, 1, 1, 0, 1, 0}},
        // 22 registers at 4 a frame: six pieces; -1 is stored as 65535.
        WriteCase{
            "Registers",
            {"--max-units", "4", "--write", "D10=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,-1"},
            "D10:22",
            {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 65535}},
        // Two counters a frame: three pieces.
        WriteCase{"Counters",
                  {"--max-units", "4", "--write", "DRC200=1,70000,3,4294967295,5"},
                  "DRC200:5",
                  {1, 70000, 3, 4294967295, 5}}),
    [](const ::testing::TestParamInfo<WriteCase> &i) { return std::string(i.param.name); });

TEST_F(AgainstFbsim, ARefusedWriteSaysWhyAndEndsWithStatusFive) {
    Start();
    // F9000 is beyond this unit's F registers (F0-F8191); the driver sends
    // it, as units differ in F.
    const ToolRun r = RunFbpoll({"--tcp", sim.tcp, "--write", "F9000=1", "--retries", "0", "--json"});
    EXPECT_EQ(r.exitCode, 5) << r.out.toStdString();
    const QJsonObject w = JsonLines(r.out)[0];
    EXPECT_FALSE(w["written"].toBool());
    EXPECT_EQ(w["status"].toString(), "refused by the PLC: illegal address (A)");
    EXPECT_EQ(w["values"].toArray(), QJsonArray({QJsonValue()}));
}

TEST_F(AgainstFbsim, UnreadValuesAreUnknownWithTheReason) {
    Start();
    // F8190:4 runs past this unit's F8191; the driver sends it whole.
    const ToolRun r = RunFbpoll({"--tcp", sim.tcp, "F8190:4", "D0", "-1", "--retries", "0", "--json"});
    EXPECT_EQ(r.exitCode, 5);
    const QList<QJsonObject> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 2) << r.out.toStdString();
    const QJsonArray tags = lines[0]["tags"].toArray();
    EXPECT_EQ(tags[0].toObject()["values"].toArray(),
              QJsonArray({QJsonValue(), QJsonValue(), QJsonValue(), QJsonValue()}));
    EXPECT_EQ(tags[0].toObject()["status"].toString(), "refused by the PLC: illegal address (A)");
    EXPECT_EQ(tags[1].toObject()["status"].toString(), "ok");
    const QJsonArray results = lines[1]["statistics"].toObject()["results"].toArray();
    bool named = false;
    for (const QJsonValue &v : results)
        named = named || v.toObject()["meaning"].toString() == "refused by the PLC (A: illegal address)";
    EXPECT_TRUE(named) << r.out.toStdString();
}

TEST_F(AgainstFbsim, AbandonedRequestsEndWithStatusFive) {
    Start({"--fault", "drop"});
    const ToolRun r = RunFbpoll({"--tcp", sim.tcp, "D0:2", "-1", "--retries", "1", "--timeout", "50"});
    EXPECT_EQ(r.exitCode, 5) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("[cycle 1] D0:2 = - - (abandoned after 2 tries)")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("frames sent 2, good 0, retried 1, abandoned 1, loss 100.00 %"))
        << r.out.toStdString();
    EXPECT_TRUE(
        r.out.contains("result codes 0 retry (no reply) x1, 41 abandoned: nothing received (no reply) x1"))
        << r.out.toStdString();
}

TEST_F(AgainstFbsim, VerboseTracesEveryFrame) {
    Start();
    const ToolRun r = RunFbpoll({"--tcp", sim.tcp, "D0", "-1", "-v"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // STX "01" "46" "01" "D00000" "62" ETX out, 13 bytes back.
    EXPECT_TRUE(r.err.contains(" TX  16  02 30 31 34 36 30 31 44 30 30 30 30 30 36 32 03 |.014601D0000062.|"))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(" RX  13  02 30 31 34 36 30 30 30 30 41 ")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("code 1")) << r.err.toStdString();
}

TEST_F(AgainstFbsim, CsvRows) {
    Start();
    const ToolRun r = RunFbpoll(
        {"--tcp", sim.tcp, "D0:2", "M14", "--cycles", "2", "--interval", "10", "--csv", "--timeout", "2000"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList rows = r.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(rows.size(), 1 + 2 * 3) << r.out.toStdString();
    EXPECT_EQ(rows[0], "cycle,time_ms,tag,element,station,status,value");
    EXPECT_TRUE(rows[1].startsWith("1,")) << rows[1].toStdString();
    EXPECT_TRUE(rows[1].endsWith(",D0:2,D0,1,ok,10")) << rows[1].toStdString();
    EXPECT_TRUE(rows[2].endsWith(",D0:2,D1,1,ok,0")) << rows[2].toStdString();
    EXPECT_TRUE(rows[3].endsWith(",M14,M14,1,ok,1")) << rows[3].toStdString();
    EXPECT_TRUE(rows[6].startsWith("2,")) << rows[6].toStdString();
    // The statistics go to stderr, out of the CSV.
    EXPECT_TRUE(r.err.contains("frames sent 4, good 4")) << r.err.toStdString();
}

TEST(Cli, TheEmbeddedSimulatorNeedsNoPlc) {
    const ToolRun r = RunFbpoll({"D0:4", "M0:16", "DRC200", "--cycles", "2", "--interval", "100"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("[cycle 1] D0:4 = ")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("[cycle 2] DRC200 = ")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("--- statistics: 2 cycles")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("frames sent 6, good 6, retried 0, abandoned 0, loss 0.00 %"))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("frames per poll cycle 3.00")) << r.out.toStdString();
}

// Quiet: the values of no cycle, only the statistics; the exit status still
// says how the run went.
TEST_F(AgainstFbsim, QuietPrintsOnlyTheStatistics) {
    Start();
    ToolRun r = RunFbpoll({"--tcp", sim.tcp, "D0:8", "M0:16", "--cycles", "3", "--interval", "0", "-q"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.startsWith("--- statistics: 3 cycles in ")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("\nframes sent 6, good 6, retried 0, abandoned 0, loss 0.00 %\n"))
        << r.out.toStdString();
    EXPECT_EQ(r.out.count('\n'), 6) << r.out.toStdString();
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();

    r = RunFbpoll({"--tcp", sim.tcp, "D0:8", "--cycles", "2", "--interval", "0", "--json", "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<QJsonObject> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1) << r.out.toStdString();
    EXPECT_EQ(lines[0]["statistics"].toObject()["cycles"].toInt(), 2);
    EXPECT_EQ(lines[0]["statistics"].toObject()["good"].toInt(), 2);

    // A write that fails still ends with status 5, with no report of it.
    sim.Stop();
    Start({"--fault", "drop"});
    r = RunFbpoll({"--tcp", sim.tcp, "--write", "D0=1", "--retries", "0", "--timeout", "50", "-q"});
    EXPECT_EQ(r.exitCode, 5) << r.out.toStdString() << r.err.toStdString();
    EXPECT_FALSE(r.out.contains("[write]")) << r.out.toStdString();
    EXPECT_TRUE(r.out.startsWith("--- statistics: 0 cycles")) << r.out.toStdString();
}

TEST(Cli, TheBuiltInProgramRunsInTheEmbeddedSimulator) {
    // D0 counts 10 ms scans: it has moved on between two cycles 300 ms apart.
    const ToolRun r = RunFbpoll({"D0", "--cycles", "2", "--interval", "300", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<QJsonObject> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 3);
    const qint64 first = Values(lines[0]["tags"].toArray()[0].toObject())[0];
    const qint64 second = Values(lines[1]["tags"].toArray()[0].toObject())[0];
    EXPECT_GE(second - first, 20) << first << " then " << second;
}

// The embedded simulator's program counts D0 every 10 ms scan, and its
// line takes tens of ms to carry the read-back: D0 has moved on by then.
TEST(Cli, AReadBackThatDiffersIsNamedWithItsOwnStatus) {
    const ToolRun r = RunFbpoll({"--write", "D0=1000,5", "--json"});
    EXPECT_EQ(r.exitCode, 6) << r.out.toStdString() << r.err.toStdString();
    const QJsonObject w = JsonLines(r.out)[0];
    EXPECT_TRUE(w["written"].toBool());
    EXPECT_TRUE(w["read_back"].toBool());
    EXPECT_EQ(w["differs"].toArray(), QJsonArray({"D0"})) << r.out.toStdString();
    EXPECT_EQ(w["status"].toString(), "read back differs");
    const ToolRun plain = RunFbpoll({"--write", "D0=1000"});
    EXPECT_EQ(plain.exitCode, 6);
    EXPECT_TRUE(plain.out.contains("; differs: D0 read ")) << plain.out.toStdString();
}

// The values written are echoed as the read-back shows them: negative and
// hex values in the element's width, in the format asked for.
TEST(Cli, AWriteEchoesItsValuesInTheReadBacksFormat) {
    const struct {
        const char *format;
        const char *line;
    } cases[] = {{nullptr, "[write] D10:2 = 65534,4660: written, read back 65534 4660\n"},
                 {"--hex", "[write] D10:2 = 0xFFFE,0x1234: written, read back 0xFFFE 0x1234\n"},
                 {"--signed", "[write] D10:2 = -2,4660: written, read back -2 4660\n"}};
    for (const auto &c : cases) {
        QStringList args{"--write", "D10=-2,0x1234"};
        if (c.format) args << c.format;
        const ToolRun r = RunFbpoll(args);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_TRUE(r.out.startsWith(c.line)) << r.out.toStdString();
    }
}

TEST(Cli, CtrlCEndsPollingWithTheStatistics) {
    QProcess p;
    p.start(FBPOLL_PATH, {"--driver", FATEKFB_LIBRARY_PATH, "D0", "--interval", "20"});
    ASSERT_TRUE(p.waitForStarted(5000));
    QString out;
    QElapsedTimer timer;
    timer.start();
    while (!out.contains("[cycle 3]") && timer.elapsed() < 20000) {
        p.waitForReadyRead(100);
        out += QString::fromUtf8(p.readAllStandardOutput());
    }
    ASSERT_TRUE(out.contains("[cycle 3]")) << out.toStdString();
    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
    ASSERT_TRUE(p.waitForFinished(10000));
    out += QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << QString::fromUtf8(p.readAllStandardError()).toStdString();
    EXPECT_TRUE(out.contains("--- statistics: ")) << out.toStdString();
    EXPECT_TRUE(out.contains("retried 0, abandoned 0, loss 0.00 %")) << out.toStdString();
}

TEST(Cli, OnceAndTheDriverBesideTheExecutable) {
    QProcess p;
    p.start(FBPOLL_PATH, {"--once", "D0:2", "X0:4"}); // no --driver
    ASSERT_TRUE(p.waitForFinished(30000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_EQ(p.exitCode(), 0) << QString::fromUtf8(p.readAllStandardError()).toStdString();
    EXPECT_TRUE(out.contains("[once] D0:2 = ")) << out.toStdString();
    EXPECT_TRUE(out.contains("[once] X0:4 = 0 0 0 0\n")) << out.toStdString();
}

struct ExitCase {
    std::vector<const char *> args;
    int code;
    const char *message; // in stderr
};

class ExitStatus : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatus, AndItsMessage) {
    QStringList args;
    for (const char *a : GetParam().args)
        args << a;
    const ToolRun r = RunFbpoll(args);
    EXPECT_EQ(r.exitCode, GetParam().code) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(GetParam().message)) << r.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatus,
    ::testing::Values(
        // A bad tag is refused before any link is opened (port 1 is closed).
        ExitCase{{"--tcp", "127.0.0.1:1", "D0", "DQ5"}, 2, "bad tag \"DQ5\""},
        ExitCase{{"--tcp", "127.0.0.1:1", "--write", "X0=1"}, 2, "cannot write X0"},
        ExitCase{{}, 2, "nothing to do"},
        ExitCase{{"--driver", "/nonexistent/libfatekfb.so", "D0"},
                 3,
                 "cannot load driver /nonexistent/libfatekfb.so"},
        ExitCase{{"--driver", PARTIAL_DRIVER_PATH, "D0"}, 3, "does not export DataCom"},
        ExitCase{{"--tcp", "127.0.0.1:1", "D0", "-1"}, 4, "cannot connect to 127.0.0.1:1"},
        ExitCase{{"--port", "/nonexistent/ttyX", "D0", "-1"}, 4, "cannot open /nonexistent/ttyX"}));

TEST(Cli, HelpShowsTheUsage) {
    const ToolRun r = RunFbpoll({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.startsWith("usage: fbpoll")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("5 requests abandoned"));
    EXPECT_TRUE(r.out.contains("6 a write's read-back differs"));
    EXPECT_TRUE(r.out.contains("--backoff MS[,MAX]"));
}

} // namespace
