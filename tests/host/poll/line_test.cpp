// fbpoll on a serial line as a plant has it: fbsim behind a pty paced at the
// line's speed, fbpoll as a process. The longest frames at 1200 baud, the
// echo of a two-wire adapter, a byte lost on the line; a few frames each.
#include "rig.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace hosttest;

namespace {

struct LineCase {
    const char *name;
    QStringList sim;  // fbsim's line options
    QStringList poll; // fbpoll's options besides the port
    int cycles;
    int good, retried, abandoned, echoBytes;
};

class OnTheLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(OnTheLine, EveryRequestEndsAsTheLineAllows) {
    const LineCase &c = GetParam();
    QTemporaryDir dir;
    FbsimProcess sim;
    QString error;
    ASSERT_TRUE(sim.Start(
        QStringList{"--pty", "--memory", WriteMemoryFile(dir, R"({"1": {"D63": 4321}})")} + c.sim, &error))
        << error.toStdString();
    const ToolRun r = RunFbpoll(
        QStringList{"--port", sim.pty, "--json", "--interval", "0", "--cycles", QString::number(c.cycles)} +
            c.poll,
        60000);
    const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty()) << r.err.toStdString();
    const QJsonObject stats =
        QJsonDocument::fromJson(lines.last().toUtf8()).object()["statistics"].toObject();
    EXPECT_EQ(stats["good"].toInt(), c.good) << r.out.toStdString() << r.err.toStdString();
    EXPECT_EQ(stats["retried"].toInt(), c.retried) << r.out.toStdString();
    EXPECT_EQ(stats["abandoned"].toInt(), c.abandoned);
    EXPECT_EQ(stats["echo_bytes"].toInt(), c.echoBytes);
    EXPECT_EQ(r.exitCode, c.abandoned > 0 ? 5 : 0) << r.err.toStdString();
    // The last cycle read the PLC's value at the end of the longest block.
    const QJsonObject last = QJsonDocument::fromJson(lines[lines.size() - 2].toUtf8()).object();
    EXPECT_TRUE(QJsonDocument(last).toJson(QJsonDocument::Compact).contains("4321"))
        << lines.join('\n').toStdString();
}

// A 64-register read at 1200 baud: 16 + 265 characters, 2.3 s on the line.
// 38400 8N1 for the rest. Frames on the line are counted by fbsim from 1
// (requests and replies): frame 1 is the first request, frame 2 its reply.
INSTANTIATE_TEST_SUITE_P(
    Table, OnTheLine,
    ::testing::Values(LineCase{"LongestFrameAt1200",
                               {"--baud", "1200"},
                               {"--baud", "1200", "--max-units", "64", "D0:64"},
                               1,
                               1,
                               0,
                               0,
                               0},
                      LineCase{"EchoDropped",
                               {"--baud", "38400", "--format", "8N1", "--echo"},
                               {"--baud", "38400", "--data-bits", "8", "--parity", "none", "--echo", "D0:64"},
                               2,
                               4,
                               0,
                               0,
                               4 * 16},
                      LineCase{"EchoDetected",
                               {"--baud", "38400", "--format", "8N1", "--echo"},
                               {"--baud", "38400", "--data-bits", "8", "--parity", "none", "D0:64"},
                               2,
                               4,
                               0,
                               0,
                               4 * 16},
                      LineCase{"ReplyByteLost",
                               {"--baud", "38400", "--lose-byte", "after=1,count=1"},
                               {"--baud", "38400", "D0:64"},
                               2,
                               4,
                               1,
                               0,
                               0},
                      LineCase{"RequestByteLost",
                               {"--baud", "38400", "--lose-byte", "after=0,count=1"},
                               {"--baud", "38400", "--timeout", "100", "D0:64"},
                               2,
                               4,
                               1,
                               0,
                               0},
                      LineCase{"EchoAndReplyByteLost",
                               {"--baud", "38400", "--echo", "--lose-byte", "after=1,count=1"},
                               {"--baud", "38400", "--echo", "D0:64"},
                               2,
                               4,
                               1,
                               0,
                               5 * 16}),
    [](const ::testing::TestParamInfo<LineCase> &i) { return std::string(i.param.name); });

} // namespace
