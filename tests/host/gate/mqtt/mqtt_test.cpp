// fbgate on a real mosquitto broker, seen through mosquitto_sub and
// mosquitto_pub: values on change, writes through /set, the status topic
// and its last will.
#include "tests/host/gate/rig.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QThread>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>

using namespace gatetest;

namespace {

// Runs a real broker, the simulated PLC and the gateway as child processes, and looks at the
// gateway only from outside: through subscriber and publisher tools, its log and the simulator's
// memory. The start helpers go in a fixed order, since the gateway's command line needs the
// broker's port and the simulator's address. Reading helpers make a fresh subscription per try and
// so see what the broker retains; the write helper listens in the background while it publishes.
// Most tests wait for a first published value or status before they write or send signals, so that
// the gateway is known to be connected and polling by then.
class MqttGate : public ::testing::Test {
protected:
    // A failed ASSERT in here marks the test failed but leaves only this method; the test body
    // still runs on. `simExtra` goes to the simulator alone, as with "--run", which makes D0 and
    // DRC200 count.
    void Start(const QStringList &simExtra = {}) {
        QString error;
        ASSERT_TRUE(broker.Start(&error)) << error.toStdString();
        ASSERT_TRUE(sim.Start(R"({"1": {"D100": [1, 2, 3], "M3": 1}})", simExtra, &error))
            << error.toStdString();
        // The prefix and the station number make up the topics, so D100 of station 1 is
        // "test/1/D100". D100:3 and M0:8 are one tag each, published as one array under the first
        // element's name.
        ASSERT_TRUE(gate.Start({"--tcp", sim.address, "--mqtt", QString("127.0.0.1:%1").arg(broker.port),
                                "--prefix", "test", "--interval", "50", "--timeout", "200", "-v", "D0",
                                "D100:3", "M0:8", "DRC200"},
                               &error))
            << error.toStdString();
    }
    // The broker, fbsim with `memory` and fbgate with `args` (the link and
    // broker options added).
    void StartWith(const QByteArray &memory, const QStringList &args) {
        QString error;
        ASSERT_TRUE(broker.Start(&error)) << error.toStdString();
        ASSERT_TRUE(sim.Start(memory, {}, &error)) << error.toStdString();
        ASSERT_TRUE(gate.Start(QStringList{"--tcp", sim.address, "--mqtt",
                                           QString("127.0.0.1:%1").arg(broker.port), "--prefix", "test",
                                           "--interval", "50", "--timeout", "200", "--retries", "1", "-v"} +
                                   args,
                               &error))
            << error.toStdString();
    }
    // Waits until the retained JSON payload on a topic satisfies `match`;
    // the last one seen.
    QJsonObject JsonBecomes(const QString &topic, const std::function<bool(const QJsonObject &)> &match,
                            int ms = 10000) {
        QElapsedTimer t;
        t.start();
        QJsonObject o;
        while (t.elapsed() < ms) {
            // Asks for one message and waits at most 2 s. The broker hands a retained message to a
            // new subscription at once, so only a topic with nothing on it costs the full wait.
            const QStringList m = Receive(topic, 1, 2);
            if (!m.isEmpty()) {
                // Takes all that follows the first space, so a payload with spaces in it stays
                // whole. A payload that is not a JSON object becomes an empty object, which
                // `match` then has to turn down.
                o = QJsonDocument::fromJson(m.first().section(' ', 1).toUtf8()).object();
                if (match(o)) return o;
            }
            QThread::msleep(100);
        }
        // Reached on a timeout, with an object that did not match or an empty one. Callers
        // therefore check the field again, and a failure shows what was really there.
        return o;
    }
    // The next `count` messages on a topic (retained ones first), as
    // "topic payload" lines.
    QStringList Receive(const QString &topic, int count, int seconds = 10) {
        // The tool ends after `count` messages or after `seconds`, whichever comes first. Its
        // process gets 5 s more than that, so it ends by itself and what it printed so far is
        // kept. On a timeout the list is shorter than `count`, which callers must allow for.
        const ToolRun r = RunTool(MOSQUITTO_SUB_PATH,
                                  {"-h", "127.0.0.1", "-p", QString::number(broker.port), "-t", topic, "-v",
                                   "-C", QString::number(count), "-W", QString::number(seconds)},
                                  (seconds + 5) * 1000);
        return r.out.split('\n', Qt::SkipEmptyParts);
    }
    // Waits until the retained message on a topic is `payload`.
    bool RetainedBecomes(const QString &topic, const QString &payload, int ms = 10000) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            // Comparing with a one-line list turns down an empty answer as well as a wrong
            // payload. The match is on the exact text, so "[1,2,3]" must come without spaces.
            if (Receive(topic, 1, 2) == QStringList{topic + " " + payload}) return true;
            QThread::msleep(100);
        }
        return false;
    }
    // Publishes a write and returns its result message.
    QString Set(const QString &element, const QString &payload) {
        // The listener runs as a background child because the result comes while the publisher is
        // at work. It is started without "-v", so its output is the bare payload, such as "ok",
        // with no topic before it.
        Child sub;
        QString error;
        EXPECT_TRUE(sub.Start(MOSQUITTO_SUB_PATH,
                              {"-h", "127.0.0.1", "-p", QString::number(broker.port), "-t",
                               "test/1/" + element + "/set/result", "-C", "1", "-W", "10", "-q", "1"},
                              &error));
        QThread::msleep(300); // subscribed before the write goes out
        const ToolRun pub =
            RunTool(MOSQUITTO_PUB_PATH, {"-h", "127.0.0.1", "-p", QString::number(broker.port), "-t",
                                         "test/1/" + element + "/set", "-m", payload, "-q", "1"});
        EXPECT_EQ(pub.exitCode, 0) << pub.err.toStdString();
        // Waits as long as the listener's own limit of 10 s. When no result came, the returned
        // string is empty and fails the callers' comparisons.
        sub.WaitForExit(10000);
        return sub.Out().trimmed();
    }
    // Members are destroyed in reverse order, so the gateway goes before the simulator and the
    // broker it is connected to.
    Broker broker;
    Fbsim sim;
    Gate gate;
};

TEST_F(MqttGate, ValuesArriveAsTheProgramChangesThem) {
    Start({"--run"});
    // D0 and DRC200 count the program's scans.
    const QStringList d0 = Receive("test/1/D0", 3);
    ASSERT_EQ(d0.size(), 3) << gate.child.Err().toStdString();
    QList<qint64> seen;
    for (const QString &line : d0) {
        ASSERT_TRUE(line.startsWith("test/1/D0 ")) << line.toStdString();
        seen.append(line.section(' ', 1).toLongLong());
    }
    // Strictly rising counts show that the messages are separate readings in order, not one value
    // sent three times.
    EXPECT_LT(seen[0], seen[1]);
    EXPECT_LT(seen[1], seen[2]);
    EXPECT_EQ(Receive("test/1/D100", 1), QStringList{"test/1/D100 [1,2,3]"});
    // The array's index is the offset from M0, so M3, set in the simulator's starting memory, is
    // the fourth entry.
    EXPECT_EQ(Receive("test/1/M0", 1), QStringList{"test/1/M0 [0,0,0,1,0,0,0,0]"});
    EXPECT_EQ(Receive("test/status", 1), QStringList{"test/status online"});
}

TEST_F(MqttGate, SetWritesThePlcAndReportsTheOutcome) {
    Start();
    // Once this is retained, the gateway has read the PLC and published, so the writes below meet
    // a working link.
    ASSERT_TRUE(RetainedBecomes("test/1/D100", "[1,2,3]"));
    // The cases run in order on the same PLC memory, and refused ones must leave it as it was.
    // D100 to D102 go from 1,2,3 to 1,2,77, then 5,6,77, and " -2 " makes the last one 65536 - 2 =
    // 65534. A u16 thus takes negative numbers that fit 16 bits signed, while -32769 is one too
    // low.
    const struct {
        const char *element;
        const char *payload;
        const char *result; // the start of the result message
    } cases[] = {
        {"D102", "77", "ok"},
        {"D100", "[5,6]", "ok"},
        {"M7", "1", "ok"},
        {"DRC200", "70000", "ok"},
        {"D100", "[1,2,3,4]", "error: D100: payload: 4 values from value 0 go past"},
        {"D500", "1", "error: D500: not inside a tag"},
        {"X0", "1", "error: X0: X points cannot be written"},
        {"M0", "2", "error: M0: payload: a point takes true, false, 0 or 1"},
        {"D100", "ten", "error: D100: payload: not a decimal number"},
        {"D100", "[1.5]", "error: D100: payload[0]: 1.5 is not a whole number"},
        {"D100", "0x10", "error: D100: payload: not a decimal number"},
        {"D102", " -2 ", "ok"},
        {"D100", "-32769", "error: D100: payload: -32769 does not fit u16"},
        {"D100:2", "1", "error: the topic names one element"},
    };
    for (const auto &c : cases) {
        // Set returns only when the result is in or its wait is over, so writes do not overlap and
        // each result belongs to its own case.
        const QString r = Set(c.element, c.payload);
        EXPECT_TRUE(r.startsWith(c.result)) << c.element << " " << c.payload << ": " << r.toStdString();
    }
    EXPECT_TRUE(RetainedBecomes("test/1/D100", "[5,6,65534]")) << gate.child.Err().toStdString();
    EXPECT_TRUE(RetainedBecomes("test/1/M0", "[0,0,0,1,0,0,0,1]"));
    EXPECT_TRUE(RetainedBecomes("test/1/DRC200", "70000"));
    ASSERT_EQ(sim.Stop(), 0);
    // The simulator's memory shows that the writes reached the PLC and not just the topics.
    const QJsonObject m = sim.Dump();
    EXPECT_EQ(m["D100"].toInt(), 5);
    EXPECT_EQ(m["D101"].toInt(), 6);
    EXPECT_EQ(m["D102"].toInt(), 65534);
    EXPECT_EQ(m["M7"].toInt(), 1);
    EXPECT_EQ(m["DRC200"].toInt(), 70000);
}

TEST_F(MqttGate, GroupsPolledAtTheirOwnIntervals) {
    // D0 in the driver's cyclic list every 50 ms; D100:3 every 300 ms
    // through one-shot reads, which see a write made meanwhile.
    QString error;
    // Started by hand because the poll groups come from a config file, which needs the port and
    // the address filled in first.
    ASSERT_TRUE(broker.Start(&error)) << error.toStdString();
    ASSERT_TRUE(sim.Start(R"({"1": {"D100": [1, 2, 3]}})", {"--run"}, &error)) << error.toStdString();
    QTemporaryDir dir;
    const QString config = WriteFile(dir, "gate.json",
                                     QString(R"({
        "link": {"type": "tcp", "address": "%1", "timeout_ms": 200},
        "poll": [{"interval_ms": 50, "tags": ["D0"]}, {"interval_ms": 300, "tags": ["D100:3"]}],
        "mqtt": {"host": "127.0.0.1", "port": %2, "prefix": "test"}
    })")
                                         .arg(sim.address)
                                         .arg(broker.port)
                                         .toUtf8());
    ASSERT_TRUE(gate.Start({"--config", config, "--status", "1"}, &error, false)) << error.toStdString();
    EXPECT_TRUE(RetainedBecomes("test/1/D100", "[1,2,3]")) << gate.child.Err().toStdString();
    EXPECT_EQ(Set("D101", "9"), "ok");
    // A write to one element brings out the whole tag again: D101 is the second of three values,
    // so [1,2,3] becomes [1,9,3].
    EXPECT_TRUE(RetainedBecomes("test/1/D100", "[1,9,3]")) << gate.child.Err().toStdString();
    EXPECT_EQ(Receive("test/1/D0", 3).size(), 3);
    // The status report names the link, the broker and the driver's figures.
    EXPECT_TRUE(gate.child.WaitForLog("mqtt connected to 127.0.0.1")) << gate.child.Err().toStdString();
    EXPECT_TRUE(gate.child.WaitForLog("PLC answering"));
    EXPECT_TRUE(gate.child.WaitForLog("frames sent"));
    // The figure is 1 because this test makes a single write.
    EXPECT_TRUE(gate.child.WaitForLog("writes 1 done, 0 failed"));
}

TEST_F(MqttGate, StatusGoesOfflineWhenTheGatewayEnds) {
    // A gateway killed outright leaves its last will; one stopped by a
    // signal says it itself.
    for (const int sig : {SIGKILL, SIGTERM}) {
        // Runs once per signal on the same fixture, which is why each round ends by stopping all
        // three processes.
        Start();
        ASSERT_TRUE(RetainedBecomes("test/status", "online"))
            << "signal " << sig << gate.child.Err().toStdString();
        Child sub;
        QString error;
        // No message count is given, so the listener stays on and collects "online" as well as
        // what follows it.
        ASSERT_TRUE(sub.Start(MOSQUITTO_SUB_PATH,
                              {"-h", "127.0.0.1", "-p", QString::number(broker.port), "-t", "test/status",
                               "-W", "15", "-q", "1"},
                              &error));
        // The signal must wait for this line. A listener that joined after the gateway's end would
        // find only "offline", and the pattern below needs an "online" first.
        ASSERT_TRUE(sub.WaitForOutput("online\n")) << sig;
        gate.child.Signal(sig);
        // The retained "online" may come twice when the subscription meets
        // the gateway's own publication of it; the last word is "offline".
        EXPECT_TRUE(sub.WaitForOutput("offline\n", 15000)) << "signal " << sig;
        sub.Stop();
        // Exactly one "offline" may come. After a clean disconnect the broker drops the last will,
        // so SIGTERM must not bring a second one.
        EXPECT_TRUE(QRegularExpression("^(online\n)+offline\n$").match(sub.Out()).hasMatch())
            << "signal " << sig << ": " << sub.Out().toStdString();
        if (sig == SIGTERM) {
            // The status at the end tells the broker was left, not sought
            // (a second signal would end fbgate before it).
            EXPECT_TRUE(gate.child.WaitForExit(15000));
            EXPECT_TRUE(gate.child.Err().contains(
                QString("mqtt disconnected from 127.0.0.1:%1 (1 connects").arg(broker.port)))
                << gate.child.Err().toStdString();
        }
        gate.child.Stop();
        sim.Stop();
        broker.child.Stop();
    }
}

TEST_F(MqttGate, JsonPayloadsCarryTheTypedValueTimeAndQuality) {
    // D100 21.5 as a float (low word first), D200 -215 tenths, D10 bit 3,
    // D500 "ABC".
    StartWith(R"({"1": {"D100": [0, 16812], "D200": 65321, "D10": 8, "D500": [16706, 17152]}})",
              {"--mqtt-format", "json", "D100/f32", "D200/s16", "D10.3", "D500:2/str", "M0:2"});
    // Waiting for good quality skips messages published before the first successful read.
    const auto good = [](const QJsonObject &o) { return o["quality"].toString() == "good"; };
    const QJsonObject f = JsonBecomes("test/1/D100", good);
    // 16812 is 0x41AC; as the high word over a low word of 0 it gives 0x41AC0000, which is 21.5.
    EXPECT_EQ(f["value"], QJsonValue(21.5)) << gate.child.Err().toStdString();
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$")
                    .match(f["ts"].toString())
                    .hasMatch())
        << f["ts"].toString().toStdString();
    // 65321 read as signed 16 bits is 65321 - 65536 = -215.
    EXPECT_EQ(JsonBecomes("test/1/D200", good)["value"], QJsonValue(-215));
    EXPECT_EQ(JsonBecomes("test/1/D10.3", good)["value"], QJsonValue(true));
    // 16706 is 0x4142, "AB" with the first character in the high byte, and 17152 is 0x4300, "C"
    // and a zero that ends the text.
    EXPECT_EQ(JsonBecomes("test/1/D500", good)["value"], QJsonValue("ABC"));
    EXPECT_EQ(JsonBecomes("test/1/M0", good)["value"], QJsonValue(QJsonArray{false, false}));

    // /set takes the value in the same form, in the tag's type.
    const struct {
        const char *element;
        const char *payload;
        const char *result;
    } cases[] = {
        {"D100", R"({"value": -1.5})", "ok"},
        {"D200", "-32768", "ok"},
        {"D200", "40000", "error: D200: payload: 40000 does not fit s16 (-32768 to 32767)"},
        {"D10.3", R"({"value": false})", "ok"},
        {"D500", R"("XY")", "ok"},
        {"D500", R"("TOOLONG")", "error: D500: payload: 7 characters do not fit 2 registers"},
        {"D101", "1", "error: D101: not inside a tag"}, // the second register of a float
        {"D100", "{\"val\": 1}", "error: D100: val: not a field of a write"},
    };
    for (const auto &c : cases) {
        const QString r = Set(c.element, c.payload);
        EXPECT_TRUE(r.startsWith(c.result)) << c.element << " " << c.payload << ": " << r.toStdString();
    }
    // The new value must be out before the simulator is frozen, since the check after that expects
    // -1.5 as the last known value.
    EXPECT_EQ(JsonBecomes("test/1/D100",
                          [](const QJsonObject &o) { return o["value"] == QJsonValue(-1.5); })["value"],
              QJsonValue(-1.5));

    // The PLC stops answering: the last value, marked.
    sim.child.Signal(SIGSTOP);
    // A stopped process keeps its TCP connection open but answers nothing, so the gateway sees
    // timeouts and not a closed link. This returns after its time limit even without a match, so
    // the simulator is always resumed before the results are checked.
    const QJsonObject down = JsonBecomes(
        "test/1/D100", [](const QJsonObject &o) { return o["quality"].toString() == "link down"; });
    sim.child.Signal(SIGCONT);
    EXPECT_EQ(down["quality"].toString(), "link down") << gate.child.Err().toStdString();
    EXPECT_EQ(down["value"], QJsonValue(-1.5));
    EXPECT_EQ(JsonBecomes("test/1/D100", good)["quality"].toString(), "good");

    ASSERT_EQ(sim.Stop(), 0);
    const QJsonObject m = sim.Dump();
    EXPECT_EQ(m["D101"].toInt(), 0xBFC0); // -1.5 = 0xBFC00000
    // -32768 is stored as 0x8000; the refused 40000 left no trace.
    EXPECT_EQ(m["D200"].toInt(), 0x8000);
    // Clearing bit 3 of 8 leaves 0.
    EXPECT_EQ(m["D10"].toInt(), 0);
    EXPECT_EQ(m["D500"].toInt(), 0x5859);
    // This register held "C" before. The shorter "XY" fills only D500, and the rest of the tag is
    // written as zeros.
    EXPECT_EQ(m["D501"].toInt(), 0);
}

// With one topic per value, payloads are single numbers and not arrays, and each topic is named by
// the value's first register.
TEST_F(MqttGate, PerElementTopics) {
    StartWith(R"({"1": {"D100": [1, 2, 3]}})", {"--per-element", "D100:3", "D200:2/u32"});
    EXPECT_TRUE(RetainedBecomes("test/1/D100", "1")) << gate.child.Err().toStdString();
    EXPECT_TRUE(RetainedBecomes("test/1/D101", "2"));
    EXPECT_TRUE(RetainedBecomes("test/1/D102", "3"));
    EXPECT_EQ(Set("D101", "9"), "ok");
    EXPECT_TRUE(RetainedBecomes("test/1/D101", "9"));
    EXPECT_EQ(Set("D202", "4294967295"), "ok"); // the second u32, D202-D203
    EXPECT_TRUE(RetainedBecomes("test/1/D202", "4294967295"));
    // Writing the second pair of registers must leave the first pair alone.
    EXPECT_TRUE(RetainedBecomes("test/1/D200", "0"));
}

} // namespace
