// fbgate stopping while its values stream to the broker, in-process (the
// ThreadSanitizer tree runs it too): the exchange thread reports a tag
// change on every poll cycle, and the stop must neither let it publish
// through a client that is going (a race, and a use of the freed client)
// nor let a value follow the gateway's last word on the broker.
#include "host/gate/app/app.h"
#include "tests/host/gate/rig.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

using namespace gatetest;

namespace {

// The text a FILE* collected so far.
QString Collected(FILE *f) {
    fflush(f);
    const long end = ftell(f);
    QByteArray text(static_cast<int>(end), '\0');
    rewind(f);
    const size_t n = fread(text.data(), 1, static_cast<size_t>(end), f);
    fseek(f, 0, SEEK_END);
    return QString::fromUtf8(text.left(static_cast<int>(n)));
}

TEST(GateShutdown, NoValueIsPublishedOnceTheGatewaySaysItIsOffline) {
    Broker broker;
    QString error;
    ASSERT_TRUE(broker.Start(&error)) << error.toStdString();
    // A few rounds: the race of a stop with the next publication is a
    // matter of timing.
    for (int round = 0; round < 3; ++round) {
        FILE *out = tmpfile(), *err = tmpfile();
        ASSERT_TRUE(out && err);
        std::atomic<bool> stop{false};
        int rc = -1;
        // The embedded PLC's D0 counts its scans: every 1 ms cycle changes it.
        std::thread gate([&] {
            rc = fbgate::RunGate({"--driver", FATEKFB_LIBRARY_PATH, "--mqtt",
                                  QString("127.0.0.1:%1").arg(broker.port), "--prefix", "stop", "--interval",
                                  "1", "D0", "D1"},
                                 out, err, &stop);
        });
        // A failed assertion below still ends the gateway.
        struct Joiner {
            std::atomic<bool> &stop;
            std::thread &gate;
            ~Joiner() {
                stop.store(true);
                if (gate.joinable()) gate.join();
            }
        } joiner{stop, gate};
        QElapsedTimer t;
        t.start();
        while (!Collected(err).contains("mqtt: connected to") && t.elapsed() < 10000)
            QThread::msleep(10);
        Child sub;
        ASSERT_TRUE(sub.Start(MOSQUITTO_SUB_PATH,
                              {"-h", "127.0.0.1", "-p", QString::number(broker.port), "-t", "stop/#", "-v",
                               "-W", "10", "-q", "1"},
                              &error))
            << error.toStdString();
        ASSERT_TRUE(sub.WaitForOutput("stop/1/D0 ")) << Collected(err).toStdString();
        QThread::msleep(200);
        stop.store(true);
        gate.join();
        EXPECT_EQ(rc, 0) << Collected(err).toStdString();
        ASSERT_TRUE(sub.WaitForOutput("stop/status offline\n", 10000)) << sub.Out().toStdString();
        // Whatever was still on its way has arrived by now.
        QThread::msleep(200);
        sub.Stop();
        const QStringList lines = sub.Out().split('\n', Qt::SkipEmptyParts);
        const int offline = lines.lastIndexOf("stop/status offline");
        ASSERT_GE(offline, 0);
        EXPECT_EQ(offline, lines.size() - 1)
            << "round " << round
            << ": after the last word: " << lines.mid(offline + 1).join(" | ").toStdString();
        // The station said so before the gateway did.
        EXPECT_EQ(lines.lastIndexOf("stop/1/status offline"), offline - 1) << sub.Out().toStdString();
        fclose(out);
        fclose(err);
    }
}

} // namespace
