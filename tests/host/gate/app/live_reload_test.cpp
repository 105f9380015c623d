// A reload as an administrator runs one: fbgate against fbsim with a file,
// a Modbus client on one connection and mosquitto_sub on a broker, the tag
// list and the Modbus map changed in the file and SIGHUP sent. The client's
// connection stays up and reads the new tag's registers, the new tag's
// topic comes and the removed tag's retained value goes; a bad file then is
// refused and the running configuration keeps serving; new MQTT settings
// make the MQTT client connect again, the Modbus client staying.
#include "tests/host/gate/rig.h"

#include <QElapsedTimer>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>

using namespace gatetest;

namespace {

QByteArray Config(const QString &sim, int broker, const QString &tags, const QString &registers, int clients,
                  const QString &prefix = "live") {
    return QString(R"({
        "link": {"type": "tcp", "address": "%1", "timeout_ms": 200},
        "poll": [{"interval_ms": 50, "tags": [%2]}],
        "modbus": {"listen": "127.0.0.1:0", "default_mapping": false, "max_clients": %5,
                   "registers": [%3]},
        "mqtt": {"host": "127.0.0.1", "port": %4, "prefix": "%6"}
    })")
        .arg(sim, tags, registers)
        .arg(broker)
        .arg(clients)
        .arg(prefix)
        .toUtf8();
}

bool Eventually(const std::function<bool()> &done, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QThread::msleep(20);
    }
    return true;
}

TEST(GateLiveReload, NewTagsMapAndTopicsUnderAConnectedClient) {
    QString error;
    Fbsim sim;
    ASSERT_TRUE(sim.Start(R"({"1": {"D0": [11, 12], "D100": [21, 22], "D200": 31}})", {}, &error))
        << error.toStdString();
    Broker broker;
    ASSERT_TRUE(broker.Start(&error)) << error.toStdString();
    QTemporaryDir dir;
    const QString path = WriteFile(
        dir, "gate.json",
        Config(sim.address, broker.port, R"("D0:2", "D200")",
               R"({"address": 0, "element": "D0", "count": 2}, {"address": 200, "element": "D200"})", 8));
    Gate gate;
    ASSERT_TRUE(gate.Start({"--config", path}, &error)) << error.toStdString();
    ASSERT_TRUE(gate.child.WaitForLog("fbgate: serving ")) << gate.child.Err().toStdString();

    Child sub;
    ASSERT_TRUE(sub.Start(MOSQUITTO_SUB_PATH,
                          {"-h", "127.0.0.1", "-p", QString::number(broker.port), "-t", "live/1/+", "-v"},
                          &error))
        << error.toStdString();
    EXPECT_TRUE(sub.WaitForOutput("live/1/D200 31")) << sub.Out().toStdString();

    RawModbus client;
    ASSERT_TRUE(client.Connect(gate.modbusPort));
    EXPECT_EQ(client.Read(0, 2), (QList<int>{11, 12}));
    EXPECT_EQ(client.Read(100, 2), QList<int>{-2}) << "address 100 is not mapped yet";

    // D200 goes, D100 comes, on the registers and on the broker; a
    // setting that cannot change while running is named.
    WriteFile(
        dir, "gate.json",
        Config(
            sim.address, broker.port, R"("D0:2", "D100:2")",
            R"({"address": 0, "element": "D0", "count": 2}, {"address": 100, "element": "D100", "count": 2})",
            9));
    gate.child.Signal(SIGHUP);
    EXPECT_TRUE(gate.child.WaitForLog("reload: " + path +
                                      ": now in effect: 2 tags in 1 poll group and the "
                                      "Modbus map (2 ranges)"))
        << gate.child.Err().toStdString();
    EXPECT_TRUE(gate.child.WaitForLog(
        "reload: " + path +
        ": modbus.max_clients takes effect at the next restart (systemctl restart fbgate)"))
        << gate.child.Err().toStdString();
    EXPECT_EQ(client.Read(100, 2), (QList<int>{21, 22})) << "the connection did not stay up";
    EXPECT_EQ(client.Read(200, 1), QList<int>{-2}) << "address 200 is not mapped any more";
    EXPECT_EQ(client.Read(0, 2), (QList<int>{11, 12}));
    EXPECT_TRUE(sub.WaitForOutput("live/1/D100 ")) << sub.Out().toStdString();
    // The removed tag's retained value is gone from the broker.
    EXPECT_TRUE(Eventually([&] {
        const ToolRun r = RunTool(MOSQUITTO_SUB_PATH, {"-h", "127.0.0.1", "-p", QString::number(broker.port),
                                                       "-t", "live/1/D200", "-v", "-C", "1", "-W", "1"});
        return !r.out.contains("live/1/D200 31");
    })) << "D200's retained value stays on the broker";

    // A bad file: refused, the running configuration serves on.
    WriteFile(dir, "gate.json", Config(sim.address, broker.port, R"("D0:2", "Q9")", "", 9));
    gate.child.Signal(SIGHUP);
    EXPECT_TRUE(
        gate.child.WaitForLog("reload refused: 1 error in " + path + "; the running configuration is kept"))
        << gate.child.Err().toStdString();
    EXPECT_EQ(client.Read(100, 2), (QList<int>{21, 22}));

    // New MQTT settings: the client connects again with them, the Modbus
    // client stays.
    const QString registers =
        R"({"address": 0, "element": "D0", "count": 2}, {"address": 100, "element": "D100", "count": 2})";
    WriteFile(dir, "gate.json",
              Config(sim.address, broker.port, R"("D0:2", "D100:2")", registers, 9, "other"));
    gate.child.Signal(SIGHUP);
    EXPECT_TRUE(gate.child.WaitForLog(
        QString("reload: %1: now in effect: MQTT (connecting to 127.0.0.1:%2, prefix other)")
            .arg(path)
            .arg(broker.port)))
        << gate.child.Err().toStdString();
    const ToolRun other = RunTool(MOSQUITTO_SUB_PATH, {"-h", "127.0.0.1", "-p", QString::number(broker.port),
                                                       "-t", "other/1/D0", "-v", "-C", "1", "-W", "5"});
    EXPECT_TRUE(other.out.startsWith("other/1/D0 ")) << other.out.toStdString() << other.err.toStdString();
    EXPECT_EQ(client.Read(0, 2), (QList<int>{11, 12}));
    // The one connection served every read: the server never closed it.
    EXPECT_FALSE(gate.child.Err().contains(" disconnected: ")) << gate.child.Err().toStdString();
    sub.Stop();
    EXPECT_EQ(gate.child.Stop(), 0) << gate.child.Err().toStdString();
}

} // namespace
