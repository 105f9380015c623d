// fbgate's threads as ps -L, top -H and gdb show them: each named for its
// room (docs/ARCHITECTURE.md has the table), none left with the bare
// process name but the main thread.
#include "tests/host/gate/rig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QThread>
#include <gtest/gtest.h>
#include <map>
#include <set>

using namespace gatetest;

namespace {

// Thread names of a process, with how many threads bear each.
std::map<QString, int> ThreadNames(qint64 pid) {
    std::map<QString, int> names;
    const QString tasks = QString("/proc/%1/task").arg(pid);
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + "/" + tid + "/comm");
        if (comm.open(QIODevice::ReadOnly)) ++names[QString::fromUtf8(comm.readAll()).trimmed()];
    }
    return names;
}

TEST(GateThreads, EveryThreadIsNamedForWhatItDoes) {
    Broker broker;
    QString error;
    ASSERT_TRUE(broker.Start(&error)) << error.toStdString();
    QTemporaryDir dir;
    Gate gate;
    ASSERT_TRUE(gate.Start({"--modbus", "127.0.0.1:0", "--http", QString("127.0.0.1:%1").arg(FreePort()),
                            "--history", dir.filePath("h.db"), "--mqtt",
                            QString("127.0.0.1:%1").arg(broker.port), "--prefix", "names", "D0"},
                           &error))
        << error.toStdString();
    ASSERT_TRUE(gate.child.WaitForLog("mqtt: connected to")) << gate.child.Err().toStdString();
    // A Modbus client has a thread of its own while it is connected.
    QTcpSocket client;
    client.connectToHost("127.0.0.1", static_cast<quint16>(gate.modbusPort));
    ASSERT_TRUE(client.waitForConnected(5000));
    ASSERT_TRUE(gate.child.WaitForLog("modbus client 127.0.0.1"));

    const std::set<QString> expected = {"fbgate",       "fbgate-exch",   "fbgate-log",  "fbgate-mb",
                                        "fbgate-mbcli", "fbgate-mqtt",   "fbgate-mosq", "fbgate-http",
                                        "fbgate-httpw", "fbgate-httpdl", "fbgate-sse",  "fbgate-hist",
                                        "fbgate-board"};
    // The HTTP pool is made once the server runs: wait until every name
    // is there (or 10 s have passed).
    std::map<QString, int> names;
    QElapsedTimer t;
    t.start();
    for (;;) {
        names = ThreadNames(gate.child.Pid());
        bool all = true;
        for (const QString &name : expected)
            all = all && names.count(name);
        if ((all && names.at("fbgate-httpw") > 1) || t.elapsed() > 10000) break;
        QThread::msleep(20);
    }
    QStringList seen;
    for (const auto &n : names)
        seen << QString("%1 x%2").arg(n.first).arg(n.second);
    for (const QString &name : expected)
        EXPECT_TRUE(names.count(name)) << name.toStdString() << " missing: " << seen.join(", ").toStdString();
    for (const auto &n : names)
        EXPECT_TRUE(expected.count(n.first)) << "unexpected thread " << n.first.toStdString();
        // The main thread, and under ThreadSanitizer its background thread.
#if defined(__SANITIZE_THREAD__)
    const int unnamed = 2;
#else
    const int unnamed = 1;
#endif
    EXPECT_EQ(names.count("fbgate") ? names.at("fbgate") : 0, unnamed) << seen.join(", ").toStdString();
    client.close();
}

} // namespace
