// fbgate as a Sparkplug B edge node, seen by a small Sparkplug host
// application (sparkplug_host.py: paho-mqtt, and python3-protobuf with its
// own compile of the schema) on a real mosquitto broker, against fbsim
// running its program: births, data, commands, rebirth, deaths.
#include "tests/host/gate/rig.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QStandardPaths>
#include <QThread>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>

using namespace gatetest;

namespace {

// Sparkplug data type codes as the schema numbers them.
enum {
    Int16 = 2,
    Int32 = 3,
    Int64 = 4,
    UInt16 = 6,
    UInt32 = 7,
    Float = 9,
    Double = 10,
    Boolean = 11,
    String = 12
};

class SparkplugHost {
public:
    bool Start(int port, QString *error) {
        if (!child.Start("/usr/bin/python3",
                         {SPARKPLUG_HOST_PY, QString::number(port), "Plant", SPARKPLUG_PB2_DIR}, error))
            return false;
        if (!child.WaitForOutput("\"subscribed\"")) {
            *error = "the Sparkplug host did not subscribe: " + child.Err();
            return false;
        }
        return true;
    }
    // Every message seen so far, in order.
    QList<QJsonObject> Messages() {
        QList<QJsonObject> out;
        for (const QString &line : child.Out().split('\n', Qt::SkipEmptyParts)) {
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            if (o.contains("topic")) out.append(o);
        }
        return out;
    }
    // Waits for a message after the first `after` that satisfies `match`;
    // its index, or -1.
    int WaitFor(int after, const std::function<bool(const QJsonObject &)> &match, int timeoutMs = 15000) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            const QList<QJsonObject> m = Messages();
            for (int i = after; i < m.size(); ++i)
                if (match(m[i])) return i;
            child.WaitForOutput("\n\n", 100); // read what came meanwhile
        }
        return -1;
    }
    void Send(const QString &line) {
        child.Write((line + "\n").toUtf8());
        child.WaitForOutput("\"sent\": \"" + line + "\"", 5000);
    }
    Child child;
};

bool Is(const QJsonObject &m, const char *type, const char *device = nullptr) {
    return m["type"].toString() == type && (!device || m["device"].toString() == device);
}

// The metric of a birth by name.
QJsonObject Named(const QJsonObject &birth, const QString &name) {
    for (const QJsonValue &v : birth["metrics"].toArray())
        if (v.toObject()["name"].toString() == name) return v.toObject();
    return QJsonObject();
}

// The metric of a data message by alias.
QJsonObject Aliased(const QJsonObject &data, int alias) {
    for (const QJsonValue &v : data["metrics"].toArray())
        if (v.toObject()["alias"].toInt() == alias) return v.toObject();
    return QJsonObject();
}

TEST(Sparkplug, EdgeNodeSessionAsAHostSeesIt) {
    const ToolRun probe =
        RunTool("/usr/bin/python3", {"-c", "import paho.mqtt.client, google.protobuf"}, 20000);
    ASSERT_EQ(probe.exitCode, 0) << "the Sparkplug host needs python3-paho-mqtt and python3-protobuf "
                                    "(make deps): "
                                 << probe.err.toStdString();
    Broker broker;
    Fbsim sim;
    SparkplugHost host;
    Gate gate;
    QString error;
    ASSERT_TRUE(broker.Start(&error)) << error.toStdString();
    // D100 21.5 and D102 1.0 as floats low word first; D200 -215; D300 -2
    // high word first; D10 bit 3 set; D500 "ABC"; M3 on.
    ASSERT_TRUE(sim.Start(R"({"1": {"D100": [0, 16812, 0, 16256], "D200": 65321, "D300": [65535, 65534],
                                    "D10": 8, "D500": [16706, 17152], "M3": 1}})",
                          {"--run"}, &error))
        << error.toStdString();
    ASSERT_TRUE(host.Start(broker.port, &error)) << error.toStdString();
    QTemporaryDir dir;
    const QString config = WriteFile(dir, "gate.json",
                                     QString(R"({
        "link": {"type": "tcp", "address": "%1", "timeout_ms": 200, "retries": 1},
        "poll": [{"interval_ms": 200, "tags": ["D0", "D100:2/f32",
                  {"tag": "D200/s16", "scale": 0.1, "unit": "degC"}, "D300/s32-hw", "D10.3", "M0:4",
                  "D500:2/str", "DRC200"]}],
        "mqtt": {"host": "127.0.0.1", "port": %2, "format": "sparkplug", "group_id": "Plant",
                 "edge_node_id": "gate1", "client_id": "fbgate-sparkplug-test"}
    })")
                                         .arg(sim.address)
                                         .arg(broker.port)
                                         .toUtf8());
    ASSERT_TRUE(gate.Start({"--config", config, "-v"}, &error, false)) << error.toStdString();

    // NBIRTH: seq 0, bdSeq, the rebirth control; then the station's DBIRTH.
    const int nbirth = host.WaitFor(0, [](const QJsonObject &m) { return Is(m, "NBIRTH"); });
    ASSERT_GE(nbirth, 0) << gate.child.Err().toStdString();
    QJsonObject n = host.Messages()[nbirth];
    EXPECT_EQ(n["seq"].toInt(), 0);
    const QJsonObject bdSeq = Named(n, "bdSeq");
    EXPECT_EQ(bdSeq["datatype"].toInt(), Int64);
    const int session = bdSeq["value"].toInt(-1);
    EXPECT_GE(session, 0);
    EXPECT_EQ(Named(n, "Node Control/Rebirth")["datatype"].toInt(), Boolean);
    EXPECT_EQ(Named(n, "Node Control/Rebirth")["value"], QJsonValue(false));
    const int dbirth = host.WaitFor(nbirth, [](const QJsonObject &m) { return Is(m, "DBIRTH", "station1"); });
    ASSERT_GE(dbirth, 0) << gate.child.Err().toStdString();
    const QJsonObject b = host.Messages()[dbirth];
    EXPECT_EQ(b["seq"].toInt(), 1);

    // Every metric with its type and value, and an alias of its own.
    const struct {
        const char *name;
        int datatype;
        QJsonValue value; // Null: any value
    } expected[] = {
        {"D0", UInt16, QJsonValue()},     {"D100", Float, 21.5}, {"D102", Float, 1.0},
        {"D200", Double, -21.5},          {"D300", Int32, -2},   {"D10.3", Boolean, true},
        {"M0", Boolean, false},           {"M3", Boolean, true}, {"D500", String, "ABC"},
        {"DRC200", UInt32, QJsonValue()},
    };
    QSet<int> aliases;
    for (const auto &e : expected) {
        const QJsonObject m = Named(b, e.name);
        ASSERT_FALSE(m.isEmpty()) << e.name;
        EXPECT_EQ(m["datatype"].toInt(), e.datatype) << e.name;
        if (!e.value.isNull()) {
            EXPECT_EQ(m["value"], e.value) << e.name;
        }
        EXPECT_FALSE(m["is_null"].toBool()) << e.name;
        aliases.insert(m["alias"].toInt());
    }
    EXPECT_EQ(b["metrics"].toArray().size(), 12); // D0, D100, D102, D200, D300, D10.3, M0-M3, D500, DRC200
    EXPECT_EQ(Named(b, "DRC200")["field"].toString(), "int_value"); // Sparkplug 3.0's field by default
    EXPECT_EQ(aliases.size(), 10);
    EXPECT_FALSE(aliases.contains(0));
    EXPECT_EQ(Named(b, "D200")["properties"].toObject()["engUnit"].toString(), "degC");
    const int d0 = Named(b, "D0")["alias"].toInt(), d100 = Named(b, "D100")["alias"].toInt(),
              d200 = Named(b, "D200")["alias"].toInt(), bit = Named(b, "D10.3")["alias"].toInt();

    // DDATA as the program counts D0: by alias, with type and time.
    const int ddata = host.WaitFor(dbirth, [&](const QJsonObject &m) {
        return Is(m, "DDATA", "station1") && !Aliased(m, d0).isEmpty();
    });
    ASSERT_GE(ddata, 0);
    const QJsonObject counted = Aliased(host.Messages()[ddata], d0);
    EXPECT_EQ(counted["datatype"].toInt(), UInt16);
    EXPECT_TRUE(counted["name"].isNull());
    EXPECT_GT(counted["timestamp"].toDouble(), 0);
    EXPECT_GT(counted["value"].toInt(), Named(b, "D0")["value"].toInt());

    // Writes through DCMD, seen in the next DDATA.
    const int before = host.Messages().size();
    host.Send("dcmd gate1 station1 D200 10 12.3");
    host.Send("dcmd gate1 station1 D100 9 -1.5");
    host.Send("dcmd gate1 station1 D10.3 11 false");
    for (const auto &w : {std::make_pair(d200, QJsonValue(12.3)), std::make_pair(d100, QJsonValue(-1.5)),
                          std::make_pair(bit, QJsonValue(false))}) {
        EXPECT_GE(host.WaitFor(before,
                               [&](const QJsonObject &m) {
                                   return Is(m, "DDATA", "station1") &&
                                          Aliased(m, w.first)["value"] == w.second;
                               }),
                  0)
            << "alias " << w.first << gate.child.Err().toStdString();
    }
    // Each on record, at the default level.
    for (const char *line : {"write sparkplug DCMD station1 D200: station 1 D200 = 12.3: ok",
                             "write sparkplug DCMD station1 D10.3: station 1 D10.3 = 0: ok"})
        EXPECT_TRUE(gate.child.WaitForLog(line)) << line << "\n" << gate.child.Err().toStdString();

    // A rebirth: NBIRTH again with seq 0 and the same bdSeq, then DBIRTH
    // with the values as they are now.
    const int asked = host.Messages().size();
    host.Send("rebirth gate1");
    const int reborn = host.WaitFor(asked, [](const QJsonObject &m) { return Is(m, "NBIRTH"); });
    ASSERT_GE(reborn, 0);
    EXPECT_EQ(host.Messages()[reborn]["seq"].toInt(), 0);
    EXPECT_EQ(Named(host.Messages()[reborn], "bdSeq")["value"].toInt(), session);
    const int rebirthD =
        host.WaitFor(reborn, [](const QJsonObject &m) { return Is(m, "DBIRTH", "station1"); });
    ASSERT_GE(rebirthD, 0);
    EXPECT_EQ(Named(host.Messages()[rebirthD], "D200")["value"], QJsonValue(12.3));

    // The station stops answering: DDEATH; back: DBIRTH.
    sim.child.Signal(SIGSTOP);
    const int ddeath =
        host.WaitFor(rebirthD, [](const QJsonObject &m) { return Is(m, "DDEATH", "station1"); });
    sim.child.Signal(SIGCONT);
    ASSERT_GE(ddeath, 0) << gate.child.Err().toStdString();
    EXPECT_GE(host.WaitFor(ddeath, [](const QJsonObject &m) { return Is(m, "DBIRTH", "station1"); }), 0);

    // fbgate killed outright: the broker publishes its NDEATH, same bdSeq.
    gate.child.Signal(SIGKILL);
    const int ndeath = host.WaitFor(ddeath, [](const QJsonObject &m) { return Is(m, "NDEATH"); });
    ASSERT_GE(ndeath, 0);
    EXPECT_EQ(Named(host.Messages()[ndeath], "bdSeq")["value"].toInt(), session);
    EXPECT_TRUE(host.Messages()[ndeath]["seq"].isNull());

    // seq: 0 at every NBIRTH, then one more per message, wrapping at 256.
    const QList<QJsonObject> all = host.Messages();
    int expectSeq = -1;
    QStringList sequence;
    for (const QJsonObject &m : all) {
        EXPECT_FALSE(m.contains("error")) << m["error"].toString().toStdString();
        const QString type = m["type"].toString();
        if (type == "NDEATH") {
            sequence << "NDEATH(bdSeq " + QString::number(Named(m, "bdSeq")["value"].toInt()) + ")";
            continue;
        }
        if (type == "NCMD" || type == "DCMD") { // the host's own commands
            sequence << type + (m["device"].isString() ? "/" + m["device"].toString() : QString());
            continue;
        }
        const int seq = m["seq"].toInt();
        if (type == "NBIRTH")
            EXPECT_EQ(seq, 0);
        else
            EXPECT_EQ(seq, expectSeq) << type.toStdString();
        expectSeq = (seq + 1) % 256;
        // Runs of DDATA are shown as one entry.
        const QString entry = type + (m["device"].isString() ? "/" + m["device"].toString() : QString());
        if (type == "DDATA" && !sequence.isEmpty() && sequence.last().startsWith("DDATA"))
            sequence.last() = QString("DDATA/station1 x%1").arg(sequence.last().section('x', -1).toInt() + 1);
        else
            sequence << (type == "DDATA" ? entry + " x1" : QString("%1(seq %2)").arg(entry).arg(seq));
    }
    std::printf("Sparkplug session as the host saw it: NBIRTH bdSeq %d: %s\n", session,
                sequence.join(", ").toUtf8().constData());

    ASSERT_EQ(sim.Stop(), 0);
    const QJsonObject mem = sim.Dump();
    EXPECT_EQ(mem["D200"].toInt(), 123);
    EXPECT_EQ(mem["D100"].toInt(), 0); // -1.5 = 0xBFC00000
    EXPECT_EQ(mem["D101"].toInt(), 0xBFC0);
    EXPECT_EQ(mem["D10"].toInt(), 0);
    host.child.Stop();
}

TEST(Sparkplug, BirthsWaitForThePrimaryHost) {
    Broker broker;
    Fbsim sim;
    SparkplugHost host;
    Gate gate;
    QString error;
    ASSERT_TRUE(broker.Start(&error)) << error.toStdString();
    ASSERT_TRUE(sim.Start(R"({"1": {"D0": 5}})", {}, &error)) << error.toStdString();
    ASSERT_TRUE(host.Start(broker.port, &error)) << error.toStdString();
    host.Send("state scada offline");
    // The primary host is named in the file only.
    QTemporaryDir dir;
    const QString config = WriteFile(dir, "gate.json",
                                     QString(R"({
        "link": {"type": "tcp", "address": "%1"},
        "poll": [{"interval_ms": 100, "tags": ["D0"]}],
        "mqtt": {"host": "127.0.0.1", "port": %2, "format": "sparkplug", "group_id": "Plant",
                 "edge_node_id": "gate1", "primary_host": "scada"}
    })")
                                         .arg(sim.address)
                                         .arg(broker.port)
                                         .toUtf8());
    const int before = host.Messages().size();
    ASSERT_TRUE(gate.Start({"--config", config}, &error, false)) << error.toStdString();
    ASSERT_TRUE(gate.child.WaitForLog("sparkplug: connected")) << gate.child.Err().toStdString();
    QThread::msleep(1000);
    for (const QJsonObject &m : host.Messages().mid(before))
        EXPECT_FALSE(Is(m, "NBIRTH")) << "a birth while the primary host is offline";

    host.Send("state scada online");
    const int birth = host.WaitFor(before, [](const QJsonObject &m) { return Is(m, "NBIRTH"); });
    ASSERT_GE(birth, 0) << gate.child.Err().toStdString();
    const int session = Named(host.Messages()[birth], "bdSeq")["value"].toInt();
    EXPECT_GE(host.WaitFor(birth, [](const QJsonObject &m) { return Is(m, "DBIRTH", "station1"); }), 0);

    // The host goes offline: NDEATH of that session, then a new session
    // that waits again.
    host.Send("state scada offline");
    const int death = host.WaitFor(birth, [](const QJsonObject &m) { return Is(m, "NDEATH"); });
    ASSERT_GE(death, 0) << gate.child.Err().toStdString();
    EXPECT_EQ(Named(host.Messages()[death], "bdSeq")["value"].toInt(), session);
    QThread::msleep(1000);
    for (const QJsonObject &m : host.Messages().mid(death))
        EXPECT_FALSE(Is(m, "NBIRTH")) << "a birth while the primary host is offline";
    host.Send("state scada online");
    const int again = host.WaitFor(death, [](const QJsonObject &m) { return Is(m, "NBIRTH"); });
    ASSERT_GE(again, 0) << gate.child.Err().toStdString();
    EXPECT_EQ(Named(host.Messages()[again], "bdSeq")["value"].toInt(), (session + 1) % 256);
    EXPECT_EQ(host.Messages()[again]["seq"].toInt(), 0);
    EXPECT_EQ(gate.child.Stop(), 0);
    // Stopped by a signal: its own NDEATH, of the new session.
    const int last = host.WaitFor(again, [](const QJsonObject &m) { return Is(m, "NDEATH"); });
    ASSERT_GE(last, 0);
    EXPECT_EQ(Named(host.Messages()[last], "bdSeq")["value"].toInt(), (session + 1) % 256);
    host.child.Stop();
}

// A reload as an administrator runs one in Sparkplug format: fbgate on
// fbsim's stations 1 and 2, a Modbus client on one connection and the
// host application on the broker; the tag list and the map changed in the
// file and SIGHUP sent, then the edge node id.
TEST(Sparkplug, ReloadUnderAModbusClientAndAHost) {
    Broker broker;
    Fbsim sim;
    SparkplugHost host;
    Gate gate;
    QString error;
    ASSERT_TRUE(broker.Start(&error)) << error.toStdString();
    ASSERT_TRUE(sim.Start(R"({"1": {"D100": [21, 22], "D300": 31}, "2": {"D200": 41}})",
                          {"--run", "--station", "1,2"}, &error))
        << error.toStdString();
    ASSERT_TRUE(host.Start(broker.port, &error)) << error.toStdString();
    const auto config = [&](const char *tags, const char *registers, const char *node) {
        return QString(R"({
            "link": {"type": "tcp", "address": "%1", "timeout_ms": 200, "retries": 1},
            "poll": [{"interval_ms": 100, "tags": [%2]}],
            "modbus": {"listen": "127.0.0.1:0", "default_mapping": false, "registers": [%3]},
            "mqtt": {"host": "127.0.0.1", "port": %4, "format": "sparkplug", "group_id": "Plant",
                     "edge_node_id": "%5", "client_id": "fbgate-sparkplug-reload"}
        })")
            .arg(sim.address, tags, registers)
            .arg(broker.port)
            .arg(node)
            .toUtf8();
    };
    const char *newTags = R"("D0", "D300")";
    const char *newMap = R"({"address": 0, "element": "D0"}, {"address": 300, "element": "D300"})";
    QTemporaryDir dir;
    const QString path = WriteFile(
        dir, "gate.json",
        config(R"("D0", "D100:2", "D200@2")",
               R"({"address": 0, "element": "D0"}, {"address": 100, "element": "D100", "count": 2})",
               "gate1"));
    ASSERT_TRUE(gate.Start({"--config", path}, &error)) << error.toStdString();
    const int nbirth = host.WaitFor(0, [](const QJsonObject &m) { return Is(m, "NBIRTH"); });
    ASSERT_GE(nbirth, 0) << gate.child.Err().toStdString();
    const int session = Named(host.Messages()[nbirth], "bdSeq")["value"].toInt();
    ASSERT_GE(host.WaitFor(nbirth, [](const QJsonObject &m) { return Is(m, "DBIRTH", "station2"); }), 0)
        << gate.child.Err().toStdString();
    const int dbirth = host.WaitFor(nbirth, [](const QJsonObject &m) { return Is(m, "DBIRTH", "station1"); });
    ASSERT_GE(dbirth, 0);
    const int oldD100 = Named(host.Messages()[dbirth], "D100")["alias"].toInt();
    RawModbus client;
    ASSERT_TRUE(client.Connect(gate.modbusPort));
    EXPECT_EQ(client.Read(100, 2), (QList<int>{21, 22}));

    // D100 and station 2's D200 go, D300 comes.
    const int mark = host.Messages().size();
    WriteFile(dir, "gate.json", config(newTags, newMap, "gate1"));
    gate.child.Signal(SIGHUP);
    EXPECT_TRUE(gate.child.WaitForLog(
        "reload: " + path + ": now in effect: 2 tags in 1 poll group and the Modbus map (2 ranges)"))
        << gate.child.Err().toStdString();
    EXPECT_FALSE(gate.child.Err().contains("next restart")) << gate.child.Err().toStdString();
    EXPECT_EQ(client.Read(300, 1), QList<int>{31}) << "the connection did not stay up";
    EXPECT_EQ(client.Read(100, 2), QList<int>{-2}) << "address 100 is not mapped any more";
    const int ddeath = host.WaitFor(mark, [](const QJsonObject &m) { return Is(m, "DDEATH", "station2"); });
    ASSERT_GE(ddeath, 0) << gate.child.Err().toStdString();
    const int reborn = host.WaitFor(ddeath, [](const QJsonObject &m) { return Is(m, "NBIRTH"); });
    ASSERT_GE(reborn, 0) << gate.child.Err().toStdString();
    EXPECT_EQ(host.Messages()[reborn]["seq"].toInt(), 0);
    EXPECT_EQ(Named(host.Messages()[reborn], "bdSeq")["value"].toInt(), session);
    const int rebirth =
        host.WaitFor(reborn, [](const QJsonObject &m) { return Is(m, "DBIRTH", "station1"); });
    ASSERT_GE(rebirth, 0);
    const QJsonObject birth = host.Messages()[rebirth];
    EXPECT_EQ(birth["seq"].toInt(), 1);
    // A tag not read yet is born null; its value follows as data.
    const QJsonObject d300 = Named(birth, "D300");
    ASSERT_FALSE(d300.isEmpty());
    EXPECT_TRUE(d300["is_null"].toBool() || d300["value"].toInt() == 31) << d300["value"].toInt();
    if (d300["is_null"].toBool()) {
        EXPECT_GE(host.WaitFor(rebirth,
                               [&](const QJsonObject &m) {
                                   return Is(m, "DDATA", "station1") &&
                                          Aliased(m, d300["alias"].toInt())["value"] == QJsonValue(31);
                               }),
                  0);
    }
    EXPECT_TRUE(Named(birth, "D100").isEmpty() && Named(birth, "D101").isEmpty()) << "removed tags announced";
    QSet<int> aliases;
    for (const QJsonValue &v : birth["metrics"].toArray())
        aliases.insert(v.toObject()["alias"].toInt());
    EXPECT_EQ(aliases.size(), 2);
    EXPECT_FALSE(aliases.contains(oldD100));
    // D0 counts scans: data goes on, by the new births' aliases only.
    const int d0 = Named(birth, "D0")["alias"].toInt();
    ASSERT_GE(host.WaitFor(rebirth,
                           [&](const QJsonObject &m) {
                               return Is(m, "DDATA", "station1") && !Aliased(m, d0).isEmpty();
                           }),
              0);

    // A new edge node id: the old node's NDEATH, the new one's births.
    const int before = host.Messages().size();
    WriteFile(dir, "gate.json", config(newTags, newMap, "gate2"));
    gate.child.Signal(SIGHUP);
    EXPECT_TRUE(gate.child.WaitForLog(QString("reload: %1: now in effect: Sparkplug B (a new session as "
                                              "Plant/gate2 on 127.0.0.1:%2)")
                                          .arg(path)
                                          .arg(broker.port)))
        << gate.child.Err().toStdString();
    const int ndeath = host.WaitFor(before, [](const QJsonObject &m) { return Is(m, "NDEATH"); });
    ASSERT_GE(ndeath, 0) << gate.child.Err().toStdString();
    EXPECT_EQ(host.Messages()[ndeath]["node"].toString(), "gate1");
    EXPECT_EQ(Named(host.Messages()[ndeath], "bdSeq")["value"].toInt(), session);
    const int next = host.WaitFor(ndeath, [](const QJsonObject &m) { return Is(m, "NBIRTH"); });
    ASSERT_GE(next, 0) << gate.child.Err().toStdString();
    EXPECT_EQ(host.Messages()[next]["node"].toString(), "gate2");
    EXPECT_EQ(Named(host.Messages()[next], "bdSeq")["value"].toInt(), (session + 1) % 256);
    EXPECT_GE(host.WaitFor(next, [](const QJsonObject &m) { return Is(m, "DBIRTH", "station1"); }), 0);
    EXPECT_EQ(client.Read(300, 1), QList<int>{31});

    // Every DDATA of gate1 after the rebirth by an alias of its births, and
    // nothing of gate1 after its NDEATH.
    const QList<QJsonObject> all = host.Messages();
    for (int i = reborn; i < all.size(); ++i) {
        if (all[i]["node"].toString() != "gate1") continue;
        EXPECT_LE(i, ndeath) << all[i]["type"].toString().toStdString() << " of gate1 after its NDEATH";
        if (!Is(all[i], "DDATA")) continue;
        EXPECT_EQ(all[i]["device"].toString(), "station1");
        for (const QJsonValue &v : all[i]["metrics"].toArray())
            EXPECT_TRUE(aliases.contains(v.toObject()["alias"].toInt())) << "alias not in the rebirth";
    }
    EXPECT_FALSE(gate.child.Err().contains(" disconnected: ")) << gate.child.Err().toStdString();
    EXPECT_EQ(gate.child.Stop(), 0) << gate.child.Err().toStdString();
    host.child.Stop();
}

// npm's sparkplug-payload, installed once into the build tree from npm's
// registry at a pinned version; its node_modules, or "" and *why, with
// *offline set when the registry could not be reached or trusted from
// here (no network, or a proxy's certificate npm does not know).
QString SecondCodec(QString *why, bool *offline) {
    *offline = false;
    const QString dir = SPARKPLUG_NPM_DIR;
    if (QFile::exists(dir + "/node_modules/sparkplug-payload/package.json")) return dir + "/node_modules";
    const QString node = QStandardPaths::findExecutable("node"), npm = QStandardPaths::findExecutable("npm");
    if (node.isEmpty() || npm.isEmpty()) {
        *why = "node and npm are missing: install Debian's nodejs and npm (make deps)";
        return QString();
    }
    const ToolRun r = RunTool(npm,
                              {"install", "--no-audit", "--no-fund", "--fetch-timeout=30000",
                               "--fetch-retries=1", "--prefix", dir, "sparkplug-payload@1.0.3"},
                              240000);
    if (r.exitCode != 0 || !QFile::exists(dir + "/node_modules/sparkplug-payload/package.json")) {
        *offline = true;
        *why = QString("npm could not install sparkplug-payload@1.0.3 (is npm's registry reachable?); retry "
                       "with: npm install --prefix %1 sparkplug-payload@1.0.3\n%2")
                   .arg(dir, r.err.right(400));
        return QString();
    }
    return dir + "/node_modules";
}

// UInt32 in long_value for hosts whose decoder reads it only there: the
// project's host reads either field; npm's codec reads only long_value.
TEST(Sparkplug, UInt32InLongValueForHostsThatReadOnlyThat) {
    QString why;
    bool offline = false;
    const QString modules = SecondCodec(&why, &offline);
    for (const bool inLong : {false, true}) {
        SCOPED_TRACE(inLong ? "long_value" : "int_value");
        Broker broker;
        Fbsim sim;
        SparkplugHost host;
        Gate gate;
        QString error;
        ASSERT_TRUE(broker.Start(&error)) << error.toStdString();
        // DRC200 70000; D400 3000000000 (0xB2D05E00) low word first.
        ASSERT_TRUE(sim.Start(R"({"1": {"DRC200": 70000, "D400": [24064, 45776]}})", {}, &error))
            << error.toStdString();
        ASSERT_TRUE(host.Start(broker.port, &error)) << error.toStdString();
        QTemporaryDir dir;
        const QString config = WriteFile(dir, "gate.json",
                                         QString(R"({
            "link": {"type": "tcp", "address": "%1", "timeout_ms": 200},
            "poll": [{"interval_ms": 100, "tags": ["DRC200", "D400/u32"]}],
            "mqtt": {"host": "127.0.0.1", "port": %2, "format": "sparkplug", "group_id": "Plant",
                     "edge_node_id": "gate1"%3}
        })")
                                             .arg(sim.address)
                                             .arg(broker.port)
                                             .arg(inLong ? ", \"sparkplug_uint32\": \"long_value\"" : "")
                                             .toUtf8());
        ASSERT_TRUE(gate.Start({"--config", config}, &error, false)) << error.toStdString();
        const int dbirth = host.WaitFor(0, [](const QJsonObject &m) { return Is(m, "DBIRTH", "station1"); });
        ASSERT_GE(dbirth, 0) << gate.child.Err().toStdString();
        const QJsonObject b = host.Messages()[dbirth];
        for (const char *name : {"DRC200", "D400"}) {
            EXPECT_EQ(Named(b, name)["datatype"].toInt(), UInt32) << name;
            EXPECT_EQ(Named(b, name)["field"].toString(), inLong ? "long_value" : "int_value") << name;
        }
        EXPECT_EQ(Named(b, "DRC200")["value"].toDouble(), 70000);
        EXPECT_EQ(Named(b, "D400")["value"].toDouble(), 3000000000.0);

        if (modules.isEmpty()) {
            // Without node and npm the packages are missing: a failure. With
            // them but no registry, the second codec's half is skipped below.
            if (!offline) ADD_FAILURE() << "the second codec cannot run: " << why.toStdString();
            continue;
        }
        const ToolRun decoded = RunTool(QStandardPaths::findExecutable("node"),
                                        {SPARKPLUG_DECODE_JS, modules, b["payload"].toString()});
        ASSERT_EQ(decoded.exitCode, 0) << decoded.err.toStdString();
        QJsonObject seen;
        for (const QJsonValue &m :
             QJsonDocument::fromJson(decoded.out.toUtf8()).object()["metrics"].toArray())
            seen[m.toObject()["name"].toString()] = m.toObject()["value"];
        // Its decoder reads UInt32 only from long_value: without the
        // setting every UInt32 metric has no value there.
        EXPECT_EQ(seen["DRC200"], inLong ? QJsonValue(70000) : QJsonValue()) << decoded.out.toStdString();
        EXPECT_EQ(seen["D400"], inLong ? QJsonValue(3000000000.0) : QJsonValue())
            << decoded.out.toStdString();
    }
    if (offline)
        GTEST_SKIP() << "the project's host decoded both fields; the second codec's half did not run: "
                     << why.toStdString();
}

} // namespace
