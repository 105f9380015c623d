// fbpoll on a link that fails without answering: every run that is meant to
// end does end, with status 5; a dead link costs next to no CPU; and a PLC
// that goes away in the middle of a continuous poll is polled again when it
// comes back. fbpoll and fbsim run as processes, as a user runs them.
#include "rig.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>

using namespace hosttest;

namespace {

struct DeadCase {
    const char *name;
    std::vector<const char *> args;
    const char *shows; // in stdout
};

class DeadUdp : public ::testing::TestWithParam<DeadCase> {};

// Nothing listens on the port: every datagram is refused. Each request is
// tried three times (two retries) and abandoned, and the run ends.
TEST_P(DeadUdp, ABoundedRunEndsWithStatusFive) {
    const uint16_t port = DeadUdpPort();
    ASSERT_NE(port, 0);
    QStringList args{"--udp", QString("127.0.0.1:%1").arg(port)};
    for (const char *a : GetParam().args)
        args << a;
    QElapsedTimer timer;
    timer.start();
    const ToolRun r = RunFbpoll(args, 30000);
    const qint64 took = timer.elapsed();
    EXPECT_EQ(r.exitCode, 5) << r.out.toStdString() << r.err.toStdString();
    EXPECT_LT(took, 10000) << "a dead link must end a bounded run in a few seconds";
    EXPECT_TRUE(r.out.contains(GetParam().shows)) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("abandoned: nothing received (link down)")) << r.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DeadUdp,
    ::testing::Values(DeadCase{"One", {"D0:4", "-1"}, "[cycle 1] D0:4 = - - - - (link down)"},
                      DeadCase{"Cycles",
                               {"D0:4", "--cycles", "3", "--interval", "0"},
                               "[cycle 3] D0:4 = - - - - (link down)"},
                      DeadCase{"Once", {"D0:4", "--once"}, "[once] D0:4 = - - - - (link down)"},
                      DeadCase{"Write", {"--write", "D0=1"}, "[write] D0 = 1: not written: link down"}),
    [](const ::testing::TestParamInfo<DeadCase> &i) { return std::string(i.param.name); });

// An open-ended poll of a dead link waits a reply timeout per exchange and
// reopens only on its back-off: it uses well under 5 % of a core.
TEST(DeadUdpCpu, WellUnderFivePercentOfACore) {
    const uint16_t port = DeadUdpPort();
    ASSERT_NE(port, 0);
    QProcess p;
    p.start(FBPOLL_PATH, {"--driver", FATEKFB_LIBRARY_PATH, "--udp", QString("127.0.0.1:%1").arg(port),
                          "D0:4", "M0:16", "--interval", "0"});
    ASSERT_TRUE(p.waitForStarted(5000));
    QElapsedTimer timer;
    timer.start();
    const double before = CpuMs(p.processId());
    QThread::msleep(3000);
    const double used = CpuMs(p.processId()) - before;
    const double elapsed = static_cast<double>(timer.elapsed());
    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
    ASSERT_TRUE(p.waitForFinished(10000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    ASSERT_GE(before, 0.0);
    EXPECT_LT(used, 0.05 * elapsed) << used << " ms of CPU in " << elapsed << " ms";
    // Stopped by Ctrl-C, after requests were abandoned: status 5.
    EXPECT_EQ(p.exitCode(), 5);
    EXPECT_TRUE(out.contains("(link down)")) << out.toStdString();
    EXPECT_TRUE(out.contains("--- statistics: ")) << out.toStdString();
}

QJsonObject Json(const QByteArray &line) {
    return QJsonDocument::fromJson(line).object();
}

// fbsim is killed in the middle of a continuous TCP poll and started again
// on the same port a little later: the requests in between are abandoned
// (counted in the statistics), and polling resumes by itself.
TEST(TcpRestart, PollingResumesAndTheStatisticsCountTheAbandoned) {
    QTemporaryDir dir;
    const QString memory = WriteMemoryFile(dir, R"({"1": {"D0": [7, 8]}})");
    FbsimProcess sim;
    QString error;
    ASSERT_TRUE(sim.Start({"--tcp", "0", "--memory", memory}, &error)) << error.toStdString();
    const QString address = sim.tcp;

    QProcess poll;
    poll.start(FBPOLL_PATH, {"--driver", FATEKFB_LIBRARY_PATH, "--tcp", address, "D0:2", "--interval", "20",
                             "--json", "--timeout", "200", "--backoff", "100,400"});
    ASSERT_TRUE(poll.waitForStarted(5000));
    QByteArray pending;
    std::vector<QJsonObject> cycles;
    QJsonObject statistics;
    // Reads fbpoll's JSON lines until `until` says stop or 20 s pass.
    const auto take = [&] {
        pending += poll.readAllStandardOutput();
        int nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QJsonObject o = Json(pending.left(nl));
            pending.remove(0, nl + 1);
            if (o.contains("cycle")) cycles.push_back(o);
            if (o.contains("statistics")) statistics = o["statistics"].toObject();
        }
    };
    const auto readUntil = [&](const std::function<bool()> &until) {
        QElapsedTimer t;
        t.start();
        while (!until() && t.elapsed() < 20000 && poll.state() != QProcess::NotRunning) {
            poll.waitForReadyRead(100);
            take();
        }
        return until();
    };
    const auto status = [](const QJsonObject &cycle) {
        return cycle["tags"].toArray()[0].toObject()["status"].toString();
    };
    ASSERT_TRUE(readUntil([&] { return cycles.size() >= 3; }));
    EXPECT_EQ(status(cycles.back()), "ok");

    sim.Kill();
    const size_t atKill = cycles.size();
    // Two cycles' requests abandoned while nobody answers.
    ASSERT_TRUE(readUntil([&] {
        int down = 0;
        for (size_t i = atKill; i < cycles.size(); ++i)
            down += status(cycles[i]).contains("link down") ? 1 : 0;
        return down >= 2;
    })) << "no cycle showed the link down";
    ASSERT_TRUE(sim.Start({"--tcp", address, "--memory", memory}, &error)) << error.toStdString();
    const size_t atRestart = cycles.size();
    ASSERT_TRUE(readUntil([&] { return cycles.size() > atRestart + 2 && status(cycles.back()) == "ok"; }))
        << "polling did not resume";
    const QJsonObject last = cycles.back()["tags"].toArray()[0].toObject();
    EXPECT_EQ(last["values"].toArray(), QJsonArray({7, 8}));

    ::kill(static_cast<pid_t>(poll.processId()), SIGINT);
    ASSERT_TRUE(poll.waitForFinished(10000));
    take();
    ASSERT_FALSE(statistics.isEmpty());
    EXPECT_GE(statistics["abandoned"].toInt(), 2);
    EXPECT_GE(statistics["reopens"].toInt(), 1);
    EXPECT_GE(statistics["link_losses"].toInt(), 1);
    EXPECT_EQ(poll.exitCode(), 5);
}

} // namespace
