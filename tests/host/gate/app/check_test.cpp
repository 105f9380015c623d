// fbgate --check of several files, the gateways of one machine: what two
// of them would share (a client id on one broker, a listening port, a
// history file) in-process, case by case; and the real fbgate with two
// files, its lines and exit status.
#include "host/gate/app/check.h"
#include "tests/host/gate/rig.h"

#include <QDir>
#include <QHostInfo>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

namespace {

using fbgate::CheckedConfig;
using fbgate::Clash;
using fbgate::GateConfig;
using fbgate::MqttSettings;
using gatetest::RunTool;
using gatetest::ToolRun;
using Set = std::function<void(GateConfig *)>;

// This machine's name as it goes into a default client id.
QString Host() {
    QString h = QHostInfo::localHostName();
    for (QChar &c : h)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != '-' && c != '.' && c != '_') c = '-';
    return h;
}

Set Mqtt(const QString &host, int port = 1883, const QString &id = QString(),
         const QString &prefix = "fatek") {
    return [=](GateConfig *c) {
        c->mqtt = true;
        c->mqttSettings.host = host;
        c->mqttSettings.port = static_cast<uint16_t>(port);
        c->mqttSettings.clientId = id;
        c->mqttSettings.prefix = prefix;
    };
}

Set Sparkplug(const QString &host, const QString &group, const QString &node,
              const QString &prefix = "fatek") {
    return [=](GateConfig *c) {
        Mqtt(host, 1883, QString(), prefix)(c);
        c->mqttSettings.format = MqttSettings::Format::Sparkplug;
        c->mqttSettings.groupId = group;
        c->mqttSettings.edgeNodeId = node;
    };
}

Set Modbus(const QString &host, int port) {
    return [=](GateConfig *c) {
        c->modbus = true;
        c->modbusSettings.host = host;
        c->modbusSettings.port = static_cast<uint16_t>(port);
    };
}

Set Http(const QString &host, int port) {
    return [=](GateConfig *c) {
        c->http = true;
        c->httpSettings.host = host;
        c->httpSettings.port = port;
    };
}

Set History(const QString &path) {
    return [=](GateConfig *c) { c->historySettings.path = path; };
}

Set Both(Set a, Set b) {
    return [=](GateConfig *c) {
        a(c);
        b(c);
    };
}

QString Texts(const QList<Clash> &clashes) {
    QString out;
    for (const Clash &c : clashes)
        out += c.text + "\n";
    return out;
}

TEST(CheckClashes, WhatTwoGatewaysWouldShare) {
    QTemporaryDir dir;
    const QString db = dir.filePath("h.db");
    const QString id = "fbgate-" + Host() + "-fatek";
    struct Case {
        const char *what;
        Set a, b;
        bool error;    // the clash found is an error (else a warning)
        QString clash; // the one clash's text; "" none
    } cases[] = {
        // The client id, as the running gateway computes it.
        {"default ids on one broker, its name as written in two cases", Mqtt("broker.plant"),
         Mqtt("Broker.Plant", 1883), false,
         "warning: a.json and b.json both connect to broker.plant:1883 as client id \"" + id +
             "\": the broker disconnects one when the other connects, and so on in turn (set "
             "mqtt.client_id in one of them)"},
        {"default ids with other prefixes", Mqtt("broker"), Mqtt("broker", 1883, QString(), "line2"), false,
         ""},
        {"one configured id on two brokers", Mqtt("broker", 1883, "gw"), Mqtt("broker", 8883, "gw"), false,
         ""},
        {"one configured id on one broker", Mqtt("broker", 1883, "gw"), Mqtt("broker", 1883, "gw"), false,
         "warning: a.json and b.json both connect to broker:1883 as client id \"gw\""},
        {"a configured id that is the other's default", Mqtt("broker", 1883, id), Mqtt("broker"), false,
         "as client id \"" + id + "\""},
        {"a configured id beside the default", Mqtt("broker", 1883, "gw"), Mqtt("broker"), false, ""},
        // Sparkplug's default is the group and node, not the prefix.
        {"Sparkplug: one prefix, other nodes", Sparkplug("broker", "Plant", "gate1"),
         Sparkplug("broker", "Plant", "gate2"), false, ""},
        {"Sparkplug: one node under other prefixes", Sparkplug("broker", "Plant", "gate1"),
         Sparkplug("broker", "Plant", "gate1", "line2"), false,
         "as client id \"fbgate-" + Host() + "-Plant-gate1\""},
        {"Sparkplug's node beside a plain prefix of the same words", Sparkplug("broker", "Plant", "gate1"),
         Mqtt("broker", 1883, QString(), "Plant-gate1"), false,
         "as client id \"fbgate-" + Host() + "-Plant-gate1\""},
        // Listening ports: an address, or every interface beside one of it.
        {"one Modbus port, every interface and loopback", Modbus("0.0.0.0", 502), Modbus("127.0.0.1", 502),
         true,
         "error: a.json modbus.listen 0.0.0.0:502 and b.json modbus.listen 127.0.0.1:502 take the same port: "
         "the gateway started second cannot listen and stops with exit 4 (give one of them another port)"},
        {"one port on two addresses", Modbus("127.0.0.1", 502), Modbus("127.0.0.2", 502), false, ""},
        {"IPv6's every interface and loopback", Http("::", 8080), Modbus("127.0.0.1", 8080), true,
         "error: a.json http.listen [::]:8080 and b.json modbus.listen 127.0.0.1:8080 take the same port"},
        {"IPv4's every interface and IPv6 loopback", Http("0.0.0.0", 8080), Http("::1", 8080), false, ""},
        {"one web port", Http("127.0.0.1", 8080), Http("127.0.0.1", 8080), true,
         "error: a.json http.listen 127.0.0.1:8080 and b.json http.listen 127.0.0.1:8080 take the same port"},
        {"port 0 in both (a free one each)", Http("127.0.0.1", 0), Http("127.0.0.1", 0), false, ""},
        // The history file, however its path is spelt.
        {"one history file", History(db), History(dir.path() + "/./sub/../h.db"), true,
         "error: a.json and b.json both keep their history in " + QDir(dir.path()).canonicalPath() +
             "/h.db: a tag of one name and station (D0@1) of both PLCs would go into one series, and each "
             "gateway would prune the other's rows (give each its own history.file)"},
        {"two history files", History(db), History(dir.filePath("other.db")), false, ""},
    };
    for (const Case &c : cases) {
        GateConfig a, b;
        c.a(&a);
        c.b(&b);
        const QList<Clash> clashes =
            fbgate::FindClashes({CheckedConfig{"a.json", a}, CheckedConfig{"b.json", b}});
        if (c.clash.isEmpty()) {
            EXPECT_TRUE(clashes.isEmpty()) << c.what << ":\n" << Texts(clashes).toStdString();
            continue;
        }
        ASSERT_EQ(clashes.size(), 1) << c.what << ":\n" << Texts(clashes).toStdString();
        EXPECT_EQ(clashes[0].error, c.error) << c.what;
        EXPECT_TRUE(clashes[0].text.contains(c.clash))
            << c.what << ":\n"
            << clashes[0].text.toStdString() << "\nexpected " << c.clash.toStdString();
    }
}

// One file's Modbus and web ports on one port, and a file alone: nothing
// to share with itself but that.
TEST(CheckClashes, OneFileAgainstItself) {
    GateConfig c;
    Both(Modbus("127.0.0.1", 8080), Both(Http("0.0.0.0", 8080), Mqtt("broker")))(&c);
    const QList<Clash> clashes = fbgate::FindClashes({CheckedConfig{"gate.json", c}});
    ASSERT_EQ(clashes.size(), 1) << Texts(clashes).toStdString();
    EXPECT_TRUE(clashes[0].error);
    EXPECT_EQ(clashes[0].text,
              "error: gate.json modbus.listen 127.0.0.1:8080 and http.listen 0.0.0.0:8080 take "
              "the same port: fbgate cannot listen on the second and stops with exit 4 (give "
              "one of them another port)");
    GateConfig fine;
    Both(Modbus("127.0.0.1", 1502), Http("127.0.0.1", 8080))(&fine);
    EXPECT_TRUE(fbgate::FindClashes({CheckedConfig{"gate.json", fine}}).isEmpty());
}

// Three files: each pair once.
TEST(CheckClashes, EveryPairOnce) {
    GateConfig a, b, c;
    Mqtt("broker", 1883, "gw")(&a);
    Mqtt("broker", 1883, "gw")(&b);
    Mqtt("broker", 1883, "gw")(&c);
    const QList<Clash> clashes = fbgate::FindClashes({{"a.json", a}, {"b.json", b}, {"c.json", c}});
    ASSERT_EQ(clashes.size(), 3) << Texts(clashes).toStdString();
    EXPECT_TRUE(clashes[0].text.startsWith("warning: a.json and b.json "));
    EXPECT_TRUE(clashes[1].text.startsWith("warning: a.json and c.json "));
    EXPECT_TRUE(clashes[2].text.startsWith("warning: b.json and c.json "));
}

// The real fbgate with two files: each file's lines under its name, then
// what they share; a shared client id alone leaves exit 0, a shared port
// makes it 2.
TEST(CheckTogether, TwoFilesSayWhatTheyShare) {
    QTemporaryDir dir;
    const int port = gatetest::FreePort();
    const QString a = gatetest::WriteFile(
        dir, "a.json",
        QString(
            R"({"poll": [{"tags": ["D0"]}], "modbus": {"listen": "127.0.0.1:%1"}, "mqtt": {"host": "broker"}})")
            .arg(port)
            .toUtf8());
    const QString b = gatetest::WriteFile(
        dir, "b.json",
        R"({"poll": [{"tags": ["D0"]}], "modbus": {"listen": "127.0.0.1:0"}, "mqtt": {"host": "broker"}})");
    const QString c = gatetest::WriteFile(
        dir, "c.json",
        QString(
            R"({"poll": [{"tags": ["D0"]}], "modbus": {"listen": "0.0.0.0:%1"}, "mqtt": {"host": "broker", )"
            R"("client_id": "line3"}})")
            .arg(port)
            .toUtf8());
    const QString id = "fbgate-" + Host() + "-fatek";

    const ToolRun shared = RunTool(FBGATE_PATH, {"--check", a, b});
    EXPECT_EQ(shared.exitCode, 0) << shared.err.toStdString();
    EXPECT_EQ(shared.out,
              QString("%1: modbus.listen 127.0.0.1:%2: free\n"
                      "%1: ok: 1 tag in 1 poll group, 12 Modbus ranges, MQTT broker:1883 as client id "
                      "%3\n"
                      "%4: modbus.listen 127.0.0.1:0: a free port is picked at start\n"
                      "%4: ok: 1 tag in 1 poll group, 12 Modbus ranges, MQTT broker:1883 as client id "
                      "%3\n"
                      "warning: %1 and %4 both connect to broker:1883 as client id \"%3\": the broker "
                      "disconnects one when the other connects, and so on in turn (set "
                      "mqtt.client_id in one of them)\n")
                  .arg(a)
                  .arg(port)
                  .arg(id, b));
    EXPECT_EQ(shared.err, "");

    const ToolRun port2 = RunTool(FBGATE_PATH, {"--check", a, c});
    EXPECT_EQ(port2.exitCode, 2) << port2.err.toStdString();
    EXPECT_FALSE(port2.out.contains("warning:")) << port2.out.toStdString();
    EXPECT_EQ(port2.err,
              QString("error: %1 modbus.listen 127.0.0.1:%2 and %3 modbus.listen 0.0.0.0:%2 take the "
                      "same port: the gateway started second cannot listen and stops with exit 4 (give "
                      "one of them another port)\n"
                      "fbgate: 1 error between %1 and %3\n")
                  .arg(a)
                  .arg(port)
                  .arg(c));

    // A file with an error is said as alone; the others are still checked.
    const QString bad = gatetest::WriteFile(dir, "bad.json", "{\"modbus\": {\"listen\": 5}}");
    const ToolRun withBad = RunTool(FBGATE_PATH, {"--check", bad, b});
    EXPECT_EQ(withBad.exitCode, 2);
    EXPECT_TRUE(withBad.err.startsWith(
        bad + ":1: modbus.listen: must be a non-empty text\nfbgate: 1 error in " + bad + "\n"))
        << withBad.err.toStdString();
    EXPECT_TRUE(withBad.out.contains(b + ": ok: ")) << withBad.out.toStdString();

    // A file named twice is one gateway; two files that are not there are two.
    const ToolRun twice = RunTool(FBGATE_PATH, {"--check", b, dir.path() + "/./b.json"});
    EXPECT_EQ(twice.exitCode, 0) << twice.err.toStdString();
    EXPECT_EQ(twice.out.count(": ok: "), 1) << twice.out.toStdString();
    const ToolRun missing = RunTool(FBGATE_PATH, {"--check", dir.filePath("x.json"), dir.filePath("y.json")});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_TRUE(missing.err.contains(dir.filePath("x.json") + ": cannot read")) << missing.err.toStdString();
    EXPECT_TRUE(missing.err.contains(dir.filePath("y.json") + ": cannot read")) << missing.err.toStdString();
}

} // namespace
