// fbgate's Modbus TCP server as a SCADA meets it: pymodbus and mbpoll
// against fbgate against fbsim, every function code, the exceptions, a
// PLC that refuses or stops, several clients and malformed frames.
#include "tests/host/gate/rig.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>

using namespace gatetest;

namespace {

// The simulator's starting memory for station 1; a list fills consecutive elements from the one
// named. Elements left out read as 0, which the tables rely on: M1 between M0 and M2, or RC199
// before DRC200. DRC200 holds a number above 65535 so that both of its words are non-zero and a
// swap of them would show.
const QByteArray kMemory = R"({"1": {"D0": [10, 20, 30, 40], "D100": [1, 2, 3], "M0": 1, "M2": 1, "Y1": 1,
                                     "X3": 1, "S10": 1, "T1": 1, "C2": 1, "R5": 7, "R5000": 9, "RT2": 5,
                                     "RC1": 6, "DRC200": 70000}})";

// Gives an empty list when the reply has no values, as an exception has none, so a failed read
// cannot pass for an expected list with numbers in it.
QList<int> Values(const QJsonObject &r) {
    QList<int> v;
    for (const QJsonValue &x : r["values"].toArray())
        v.append(x.toInt());
    return v;
}

// One line of JSON for failure messages.
QString Show(const QJsonObject &o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Runs the gateway between a simulated PLC and the test's Modbus clients. Members are destroyed in
// reverse order, so the gateway goes before the simulator it is connected to.
class ModbusGate : public ::testing::Test {
protected:
    // The simulator starts first because the gateway's command line needs its address. The gateway
    // listens on port 0, so the system picks a free port, and the tests take it from
    // gate.modbusPort. A failed ASSERT in here leaves this function only and not the test that
    // called it.
    void Start(const QStringList &gateArgs) {
        QString error;
        ASSERT_TRUE(sim.Start(kMemory, {}, &error)) << error.toStdString();
        ASSERT_TRUE(
            gate.Start(QStringList{"--tcp", sim.address, "--modbus", "127.0.0.1:0"} + gateArgs, &error))
            << error.toStdString();
    }
    // D0 to D3 and M0 to M7 are polled, so reads of them can be answered from the image, while a
    // read elsewhere has to go to the PLC as a one-shot. The short timeout and single retry keep
    // the tests with a dead PLC quick.
    void StartDefault() { Start({"--timeout", "200", "--retries", "1", "D0:4", "M0:8"}); }
    Fbsim sim;
    Gate gate;
    QTemporaryDir dir;
};

struct Case {
    const char *what;
    QJsonObject op;
    QList<int> values; // expected values of a read; empty for a write
    int exception;     // 0: a normal reply
};

// Sends the operations of a table in one call and checks the replies by position. They take effect
// in the table's order, so a later case can read back what an earlier one wrote.
void RunTable(int port, const std::vector<Case> &cases) {
    QList<QJsonObject> ops;
    for (const Case &c : cases)
        ops.append(c.op);
    const QList<QJsonObject> results = Modbus(port, ops);
    // A client that gave up early returns fewer results, and the loop below would index past them.
    ASSERT_EQ(results.size(), static_cast<int>(cases.size()));
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const QJsonObject &r = results[static_cast<int>(i)];
        if (c.exception) {
            EXPECT_FALSE(r["ok"].toBool()) << c.what << ": " << Show(r).toStdString();
            EXPECT_EQ(r["exception"].toInt(), c.exception) << c.what << ": " << Show(r).toStdString();
        } else {
            EXPECT_TRUE(r["ok"].toBool()) << c.what << ": " << Show(r).toStdString();
            // An empty list means there is nothing to compare: a write, or a case where the normal
            // reply is enough.
            if (!c.values.isEmpty()) {
                EXPECT_EQ(Values(r), c.values) << c.what;
            }
        }
    }
}

// The addresses follow the default mapping: D200 is register 6000 + 200, M5 is bit 2000 + 5, and
// DRC201 takes 9702 and 9703. The reads come before the writes that might change them, and the
// "back" cases after. Exception 2 stands for an address that is unmapped or may not be written
// that way, 3 for a bad quantity or half of a 32-bit counter, and 10 for a unit with no station.
// Bits 250 to 259 fail as a whole because Y ends at 255.
TEST_F(ModbusGate, EveryFunctionCodeAgainstThePlcsMemory) {
    StartDefault();
    // 70000 = 0x00011170: the low word 0x1170 at the lower register.
    RunTable(gate.modbusPort, {
                                  {"fc3 polled D0:4", Op(3, 6000, 4), {10, 20, 30, 40}, 0},
                                  {"fc4 the same table", Op(4, 6000, 4), {10, 20, 30, 40}, 0},
                                  {"fc3 one-shot D100:3", Op(3, 6100, 3), {1, 2, 3}, 0},
                                  {"fc3 R5", Op(3, 5, 1), {7}, 0},
                                  {"fc3 R5000", Op(3, 5000, 1), {9}, 0},
                                  {"fc3 RT2", Op(3, 9002, 1), {5}, 0},
                                  {"fc4 RC1", Op(4, 9501, 1), {6}, 0},
                                  {"fc3 DRC200 low, high", Op(3, 9700, 2), {0x1170, 1}, 0},
                                  {"fc3 RC199 then DRC200", Op(3, 9699, 3), {0, 0x1170, 1}, 0},
                                  {"fc1 polled M0:8", Op(1, 2000, 8), {1, 0, 1, 0, 0, 0, 0, 0}, 0},
                                  {"fc2 the same table", Op(2, 2000, 3), {1, 0, 1}, 0},
                                  {"fc1 Y1", Op(1, 0, 3), {0, 1, 0}, 0},
                                  {"fc2 X3", Op(2, 1003, 1), {1}, 0},
                                  {"fc1 S10", Op(1, 6010, 1), {1}, 0},
                                  {"fc1 T1 and C2", Op(1, 9001, 1), {1}, 0},
                                  {"fc2 C2", Op(2, 9502, 1), {1}, 0},
                                  {"fc5 M5", Op(5, 2005, 1, {1}), {}, 0},
                                  {"fc15 Y10..Y12", Op(15, 10, 3, {1, 0, 1}), {}, 0},
                                  {"fc6 D200", Op(6, 6200, 1, {555}), {}, 0},
                                  {"fc16 D300:3", Op(16, 6300, 3, {1, 2, 65535}), {}, 0},
                                  {"fc16 DRC201", Op(16, 9702, 2, {5, 2}), {}, 0},
                                  {"back: M5", Op(1, 2005, 1), {1}, 0},
                                  {"back: Y10..Y12", Op(1, 10, 3), {1, 0, 1}, 0},
                                  {"back: D200", Op(3, 6200, 1), {555}, 0},
                                  {"back: D300:3", Op(3, 6300, 3), {1, 2, 65535}, 0},
                                  {"back: DRC201", Op(3, 9702, 2), {5, 2}, 0},
                                  {"a gap in the mapping", Op(3, 4168, 1), {}, 2},
                                  {"past the last register", Op(3, 9812, 1), {}, 2},
                                  {"a range that ends in a gap", Op(1, 250, 10), {}, 2},
                                  {"126 registers", Op(3, 6000, 126), {}, 3},
                                  {"2001 coils", Op(1, 2000, 2001), {}, 3},
                                  {"writing an input", Op(5, 1003, 1, {1}), {}, 2},
                                  {"writing a timer contact", Op(15, 9000, 2, {1, 1}), {}, 2},
                                  {"half a 32-bit counter", Op(6, 9700, 1, {1}), {}, 3},
                                  {"no station behind unit 7", Op(3, 6000, 1, {}, 7), {}, 10},
                              });
    // Reading back through the gateway could be answered by the gateway itself, so the simulator
    // is ended and its own memory compared.
    ASSERT_EQ(sim.Stop(), 0);
    const QJsonObject m = sim.Dump();
    EXPECT_EQ(m["M5"].toInt(), 1);
    EXPECT_EQ(m["Y10"].toInt(), 1);
    // Y11 was written as 0 and the dump has no entry for it. Asking for its value would not tell
    // the two apart, since toInt() gives 0 for a missing key as well.
    EXPECT_FALSE(m.contains("Y11"));
    EXPECT_EQ(m["Y12"].toInt(), 1);
    EXPECT_EQ(m["D200"].toInt(), 555);
    EXPECT_EQ(m["D300"].toInt(), 1);
    EXPECT_EQ(m["D301"].toInt(), 2);
    EXPECT_EQ(m["D302"].toInt(), 65535);
    // The words {5, 2} went to 9702 and 9703, low word first, which makes 131077.
    EXPECT_EQ(m["DRC201"].toInt(), 5 + 2 * 65536);
}

// Repeats part of the table with an independent client. The cases run in order, because the read
// of 6400 expects the 4321 written just before it.
TEST_F(ModbusGate, MbpollReadsAndWrites) {
    StartDefault();
    // -1 polls once and ends; -0 makes -r the wire address, without which mbpoll would count
    // references from 1. The table is chosen by -t: 0 for coils, 1 for discrete inputs, 3 for
    // input registers, and holding registers when it is left out.
    const QStringList common{"-1", "-0", "-p", QString::number(gate.modbusPort)};
    struct {
        QStringList args;
        QStringList expect;
    } cases[] = {
        {{"-r", "6000", "-c", "4", "127.0.0.1"}, {"[6000]: \t10", "[6003]: \t40"}},
        {{"-t", "0", "-r", "2000", "-c", "3", "127.0.0.1"}, {"[2000]: \t1", "[2001]: \t0", "[2002]: \t1"}},
        {{"-t", "1", "-r", "1003", "127.0.0.1"}, {"[1003]: \t1"}},
        {{"-t", "3", "-r", "6101", "127.0.0.1"}, {"[6101]: \t2"}},
        {{"-r", "6400", "127.0.0.1", "4321"}, {"Written 1 references"}},
        {{"-r", "6400", "127.0.0.1"}, {"[6400]: \t4321"}},
        {{"-r", "4168", "127.0.0.1"}, {"Illegal data address"}},
    };
    for (const auto &c : cases) {
        const ToolRun r = RunTool(MBPOLL_PATH, common + c.args);
        // Values and error texts need not come on the same stream, so both are searched.
        for (const QString &e : c.expect)
            EXPECT_TRUE(r.out.contains(e) || r.err.contains(e)) << c.args.join(' ').toStdString() << "\n"
                                                                << r.out.toStdString() << r.err.toStdString();
    }
}

// The added range maps register 20000 to F8186, so 20005 is F8191, the last that exists, and 20006
// is F8192. A read of 20004 to 20006 has two good registers and one bad, and fails whole instead
// of returning a part. The cases after the refusals show that a refusal is not taken for a dead
// link.
TEST_F(ModbusGate, RefusedByThePlcIsException04AndTheLinkStaysUp) {
    // F8192 and on are outside the simulated PLC: it answers "A" (the
    // driver sends F requests up to F9999, as units differ in F).
    QString error;
    // The fixture's Start is not used here because the extra register range comes from a
    // configuration file, which also carries the link and the listening address.
    ASSERT_TRUE(sim.Start(kMemory, {}, &error)) << error.toStdString();
    const QString config = WriteFile(dir, "gate.json",
                                     QString(R"({
        "link": {"type": "tcp", "address": "%1", "timeout_ms": 200, "retries": 1},
        "poll": [{"interval_ms": 50, "tags": ["D0:4"]}],
        "modbus": {"listen": "127.0.0.1:0",
                   "registers": [{"address": 20000, "element": "F8186", "count": 10}]}
    })")
                                         .arg(sim.address)
                                         .toUtf8());
    ASSERT_TRUE(gate.Start({"--config", config}, &error)) << error.toStdString();
    RunTable(gate.modbusPort, {
                                  {"F8191 exists", Op(6, 20005, 1, {9}), {}, 0},
                                  {"F8192 does not", Op(6, 20006, 1, {9}), {}, 4},
                                  {"a read of it", Op(3, 20008, 1), {}, 4},
                                  {"a read across its end", Op(3, 20004, 3), {}, 4},
                                  {"the link still answers", Op(3, 6000, 2), {10, 20}, 0},
                                  {"and still writes", Op(6, 20004, 1, {8}), {}, 0},
                                  {"back", Op(3, 20004, 2), {8, 9}, 0},
                              });
}

// F8186:10 runs to F8195, so its last four registers are the ones refused. An interval of 0 leaves
// no pause between cycles, which puts the refusals right beside the other requests.
TEST_F(ModbusGate, ARefusedPollDoesNotFailOtherRequests) {
    // F8192 and on do not exist: every cycle the PLC refuses that read. A
    // refusal ends only its own request, so writes and one-shot reads
    // meanwhile all end well.
    Start({"--interval", "0", "--timeout", "200", "D0:4", "F8186:10"});
    std::vector<Case> cases;
    // Each round uses its own register and value, D200 = 100 up to D219 = 119, so a reply given to
    // the wrong request would not match.
    for (int i = 0; i < 20; ++i) {
        cases.push_back({"write beside the refused poll", Op(6, 6200 + i, 1, {100 + i}), {}, 0});
        cases.push_back({"one-shot read beside it", Op(3, 6200 + i, 1), {100 + i}, 0});
    }
    RunTable(gate.modbusPort, cases);
}

// Goes through an outage in which the connection itself survives, from a write that works, through
// requests that fail, to writes that work again. Exception 0x0B tells the client that the device
// behind the gateway did not respond, unlike 04, with which the PLC itself refused.
TEST_F(ModbusGate, WriteWhilePlcStoppedIs0BThenRecovers) {
    StartDefault();
    RunTable(gate.modbusPort, {{"before", Op(6, 6500, 1, {1}), {}, 0}});
    // A stopped process keeps its sockets open, and the kernel still takes in data for it. The
    // gateway therefore sees no lost connection, just replies that do not come, and has to find
    // out by its timeouts.
    sim.child.Signal(SIGSTOP);
    QElapsedTimer t;
    t.start();
    RunTable(gate.modbusPort, {
                                  {"write while stopped", Op(6, 6500, 1, {2}), {}, 0x0B},
                                  {"polled read while stopped", Op(3, 6000, 1), {}, 0x0B},
                                  {"one-shot read while stopped", Op(3, 6100, 1), {}, 0x0B},
                              });
    // A bound on the three requests together, the client's own start included, so that a failing
    // PLC does not hold a SCADA for long.
    EXPECT_LT(t.elapsed(), 8000);
    sim.child.Signal(SIGCONT);
    // The gateway needs some time to find the PLC again, so the write is tried up to 60 times with
    // 250 ms between. It writes 3, which the read afterwards can tell from the 1 before the stop
    // and the 2 that was answered with an exception.
    bool recovered = false;
    for (int i = 0; i < 60 && !recovered; ++i) {
        QThread::msleep(250);
        const QList<QJsonObject> r = Modbus(gate.modbusPort, {Op(6, 6500, 1, {3})});
        // The list may be empty if the client got no result, so that is tested before the first
        // element.
        recovered = !r.isEmpty() && r[0]["ok"].toBool();
    }
    EXPECT_TRUE(recovered) << gate.child.Err().toStdString();
    RunTable(gate.modbusPort, {{"after", Op(3, 6500, 1), {3}, 0}, {"polled after", Op(3, 6000, 1), {10}, 0}});
    EXPECT_TRUE(gate.child.WaitForLog("PLC does not answer", 2000)) << gate.child.Err().toStdString();
    EXPECT_TRUE(gate.child.WaitForLog("PLC answers", 2000)) << gate.child.Err().toStdString();
}

// Unlike a stopped simulator, one that has ended closes its TCP connection, so here the gateway
// has to open a new one.
TEST_F(ModbusGate, PlcGoneThenBackOnTheSamePort) {
    // The connection to the PLC is lost: requests are answered 0B while it
    // is away, and the gateway reconnects by itself when it is back.
    sim.port = FreePort();
    StartDefault();
    RunTable(gate.modbusPort, {{"before", Op(3, 6000, 4), {10, 20, 30, 40}, 0}});
    // Ending the process closes its end of the link and frees the port for the second start.
    ASSERT_EQ(sim.Stop(), 0);
    QElapsedTimer t;
    t.start();
    RunTable(gate.modbusPort, {
                                  {"write while gone", Op(6, 6500, 1, {2}), {}, 0x0B},
                                  {"read while gone", Op(3, 6100, 1), {}, 0x0B},
                              });
    EXPECT_LT(t.elapsed(), 8000);
    EXPECT_TRUE(gate.child.WaitForLog("PLC does not answer", 5000)) << gate.child.Err().toStdString();
    QString error;
    // The port chosen before the first start is still set in sim, so the simulator comes back at
    // the address the gateway was given on its command line. Its memory is loaded afresh.
    ASSERT_TRUE(sim.Start(kMemory, {}, &error)) << error.toStdString();
    bool recovered = false;
    for (int i = 0; i < 80 && !recovered; ++i) {
        QThread::msleep(250);
        const QList<QJsonObject> r = Modbus(gate.modbusPort, {Op(3, 6000, 4)});
        // The values are part of the condition: a normal reply counts as recovery only when it
        // carries the PLC's numbers.
        recovered = !r.isEmpty() && r[0]["ok"].toBool() && Values(r[0]) == QList<int>({10, 20, 30, 40});
    }
    EXPECT_TRUE(recovered) << gate.child.Err().toStdString();
    EXPECT_TRUE(gate.child.WaitForLog("link reopened", 2000)) << gate.child.Err().toStdString();
}

// Both clients are started before either is waited for, so that their requests overlap on the
// gateway.
TEST_F(ModbusGate, TwoClientsAtOnce) {
    StartDefault();
    // One client keeps the link busy with one-shot reads and writes, the
    // other reads from the image; both finish with every answer right.
    QList<QJsonObject> slow, fast;
    // The pair written differs in each round, for example {7, 1007} in round 7, so a reply left
    // over from another round would be seen.
    for (int i = 0; i < 40; ++i) {
        slow << Op(16, 6700, 2, {i, 1000 + i}) << Op(3, 6700, 2);
        fast << Op(3, 6000, 4);
    }
    QJsonArray a, b;
    for (const auto &o : slow)
        a.append(o);
    for (const auto &o : fast)
        b.append(o);
    // Launches the client script directly and returns once it runs, while Modbus() hands back
    // finished results and would put the two clients one after the other.
    const auto start = [&](QProcess &p, const QJsonArray &ops) {
        p.start("/usr/bin/python3",
                QStringList{MODBUS_CLIENT_PY, QString::number(gate.modbusPort),
                            QString::fromUtf8(QJsonDocument(ops).toJson(QJsonDocument::Compact))});
        ASSERT_TRUE(p.waitForStarted(5000));
    };
    QProcess p1, p2;
    start(p1, a);
    start(p2, b);
    ASSERT_TRUE(p1.waitForFinished(60000));
    ASSERT_TRUE(p2.waitForFinished(60000));
    const QStringList r1 = QString::fromUtf8(p1.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    const QStringList r2 = QString::fromUtf8(p2.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // The script prints one line of JSON for each operation: 40 rounds of a write and a read make
    // 80, and the fast client has 40 reads.
    ASSERT_EQ(r1.size(), 80);
    ASSERT_EQ(r2.size(), 40);
    for (int i = 0; i < 40; ++i) {
        // Even lines belong to the writes and odd ones to the reads that follow them.
        const QJsonObject w = QJsonDocument::fromJson(r1[2 * i].toUtf8()).object();
        const QJsonObject r = QJsonDocument::fromJson(r1[2 * i + 1].toUtf8()).object();
        EXPECT_TRUE(w["ok"].toBool()) << r1[2 * i].toStdString();
        EXPECT_EQ(Values(r), QList<int>({i, 1000 + i})) << r1[2 * i + 1].toStdString();
        EXPECT_EQ(Values(QJsonDocument::fromJson(r2[i].toUtf8()).object()), QList<int>({10, 20, 30, 40}));
    }
}

// Two kinds of bad request are told apart. When the framing is wrong, as with a length that does
// not fit the function or a protocol other than 0, the start of the next frame is unknown and the
// connection has to go. When the frame is whole and just its content is wrong, an exception is
// sent and the connection goes on.
TEST_F(ModbusGate, MalformedFramesCloseOnlyTheirConnection) {
    StartDefault();
    // Each frame on a connection of its own: the server must close it. A
    // connection opened before keeps working.
    const char *script = R"(
import socket, sys
port = int(sys.argv[1])
good = socket.create_connection(("127.0.0.1", port))
read = bytes.fromhex("000100000006010317700004")
def ask(s):
    s.sendall(read)
    return s.recv(100)
print("first", len(ask(good)))
frames = {
    "length field too long": bytes.fromhex("000200000009010317700001"),
    "length field too short": bytes.fromhex("000300000002010317700001"),
    "protocol id not 0": bytes.fromhex("000400070006010317700001"),
    "oversized write": bytes.fromhex("0005000000FF0110000000FAF4") + bytes(244),
    "byte count beyond the frame": bytes.fromhex("000600000009011017700001FF0001"),
}
for name, frame in frames.items():
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(5)
    s.sendall(frame)
    try:
        while s.recv(100):
            pass
        print(name, "closed")
    except ConnectionResetError:
        print(name, "closed")
    except socket.timeout:
        print(name, "open")
    s.close()
# A function the gateway does not serve, with data (function 43 with MEI
# type 13, CANopen): exception 01, and the connection stays.
good.sendall(bytes.fromhex("000700000005012B0D0100"))
print("device id", good.recv(100).hex())
# Well framed but wrong inside: exception 03, and the connection stays.
good.sendall(bytes.fromhex("000800000006010517701234"))
print("coil value", good.recv(100).hex())
good.sendall(bytes.fromhex("00090000000A01101770000203000100"))
print("byte count", good.recv(100).hex())
print("last", len(ask(good)))
)";
    const ToolRun r = RunTool("/usr/bin/python3", {"-c", script, QString::number(gate.modbusPort)}, 60000);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The reply to a read of four registers: 7 header bytes, function, byte count and 8 bytes of
    // data make 17.
    EXPECT_TRUE(r.out.contains("first 17\n")) << r.out.toStdString();
    // An exception repeats the transaction number, has length 3 (unit, function, code) and sets
    // the top bit of the function: 0x2B becomes 0xAB, here with code 01.
    EXPECT_TRUE(r.out.contains("device id 00070000000301ab01\n")) << r.out.toStdString();
    // A coil is written with FF00 or 0000, so 0x1234 is a bad value: 0x05 becomes 0x85 with code
    // 03.
    EXPECT_TRUE(r.out.contains("coil value 000800000003018503\n")) << r.out.toStdString();
    // Two registers need 4 bytes, but the request says 3 and also carries 3. The header's length
    // of 10 agrees with that, so the frame itself is whole and is answered with 03.
    EXPECT_TRUE(r.out.contains("byte count 000900000003019003\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("last 17\n")) << r.out.toStdString();
    // The script prints "open" for a connection that the server has not closed within 5 seconds.
    EXPECT_FALSE(r.out.contains(" open\n")) << r.out.toStdString();
    EXPECT_EQ(r.out.count(" closed\n"), 5) << r.out.toStdString();
    EXPECT_TRUE(gate.child.Running());
}

TEST_F(ModbusGate, ConnectionsKeepAlive) {
    // Idle connections carry keepalive probes: the link to the PLC (polled
    // once a minute here) and a Modbus client's connection, so that a peer
    // a router dropped silently is noticed.
    Start({"--interval", "60000", "D0"});
    // Holds an idle connection for 30 seconds, longer than the looks at the sockets below should
    // take.
    Child client;
    QString error;
    ASSERT_TRUE(client.Start("/usr/bin/python3",
                             {"-c",
                              "import socket, sys, time\n"
                              "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                              "print('connected', flush=True)\n"
                              "time.sleep(30)\n",
                              QString::number(gate.modbusPort)},
                             &error));
    // The script flushes this line, without which Python would keep it in its buffer while it
    // sleeps.
    ASSERT_TRUE(client.WaitForOutput("connected\n"));
    // A client's connect returns when the kernel has finished the handshake, which can be before
    // the server accepts the connection and sets its options.
    QThread::msleep(300);
    const QString plcPort = sim.address.section(':', -1);
    // With -o, ss shows the timer running on a socket. The filter on the destination port picks
    // the gateway's end of the link and not the simulator's, for which the same number is the
    // source port.
    const ToolRun plc = RunTool("/usr/bin/ss", {"-tnoH", "state", "established", "dport", "= :" + plcPort});
    ASSERT_EQ(plc.exitCode, 0) << plc.err.toStdString();
    EXPECT_TRUE(plc.out.contains("timer:(keepalive")) << plc.out.toStdString();
    // Here the gateway is the listening side, so its end is the one with the Modbus port as its
    // source.
    const ToolRun modbus = RunTool(
        "/usr/bin/ss", {"-tnoH", "state", "established", "sport", "= :" + QString::number(gate.modbusPort)});
    EXPECT_TRUE(modbus.out.contains("timer:(keepalive")) << modbus.out.toStdString();
}

// The gateway answers these reads about itself. They use input registers at 60000 for the gateway
// and its link, and at 60100 for the stations in entries of 16 registers; function 43 gives its
// identification.
TEST_F(ModbusGate, DiagnosticsBlockAndDeviceIdentification) {
    StartDefault();
    QThread::msleep(800); // a few poll cycles
    QJsonObject id = Op(43, 0, 0);
    // Code 1 asks for the basic objects as a stream starting at object_id, and code 4 for one
    // object by its number.
    id["read_code"] = 1;
    id["object_id"] = 0;
    QJsonObject one = Op(43, 0, 0);
    one["read_code"] = 4;
    one["object_id"] = 2;
    // Copies the request for a single object, so that it differs in its object number alone.
    QJsonObject unknown = one;
    unknown["object_id"] = 9;
    // The codes of this request go from 1 to 4, so 5 is a bad value and not an unknown object.
    QJsonObject badCode = one;
    badCode["read_code"] = 5;
    // The block has to be read first: its counter of Modbus requests is expected to be 0 below,
    // which holds only before any other request.
    const QList<QJsonObject> r = Modbus(gate.modbusPort, {Op(4, 60000, 28), Op(4, 60100, 32), Op(3, 60000, 1),
                                                          Op(4, 60600, 13), id, one, unknown, badCode});
    ASSERT_EQ(r.size(), 8);
    const QList<int> head = Values(r[0]);
    ASSERT_EQ(head.size(), 28) << Show(r[0]).toStdString();
    EXPECT_EQ(head[0], 1); // layout
    EXPECT_EQ(head[1], 1); // station 1
    EXPECT_EQ(head[2], 1); // the PLC answers
    // A counter takes two registers, low word first. For 60006 it is head[6] plus head[7] shifted
    // up by 16 bits.
    const auto counter = [&](int address) { return head[address - 60000] | head[address - 59999] << 16; };
    EXPECT_GT(counter(60006), 2);              // poll cycles
    // Compared by order and not for equality, because polling goes on and a frame may be out with
    // its reply still to come.
    EXPECT_GE(counter(60008), counter(60010)); // frames sent, good replies
    EXPECT_GT(counter(60010), 2);
    EXPECT_EQ(counter(60018), 0); // Modbus requests before this one
    const QList<int> stations = Values(r[1]);
    ASSERT_EQ(stations.size(), 32);
    EXPECT_EQ(stations.mid(0, 6), (QList<int>{1, 1, 2, 2, 0, 0})); // station 1: up, 2 tags, both read well
    // The same low word first, counted from the start of the station's entry.
    const auto stationCounter = [&](int offset) { return stations[offset] | stations[offset + 1] << 16; };
    EXPECT_GT(stationCounter(6), 2);                          // its frames
    EXPECT_GT(stationCounter(8), 2);                          // its good replies
    EXPECT_EQ(stationCounter(12), 0);                         // no abandonment
    EXPECT_EQ(stations.mid(16, 4), (QList<int>{0, 0, 0, 0})); // no second station
    EXPECT_EQ(r[2]["exception"].toInt(), 2) << "holding registers there are not the block";
    EXPECT_EQ(r[3]["exception"].toInt(), 2) << "a read running past the block";
    EXPECT_TRUE(r[4]["ok"].toBool()) << Show(r[4]).toStdString();
    // 0x81 is basic identification, with its objects open to both stream and single access.
    EXPECT_EQ(r[4]["conformity"].toInt(), 0x81);
    const QJsonObject objects = r[4]["objects"].toObject();
    EXPECT_EQ(objects["0"].toString(), "fatekfb");
    EXPECT_EQ(objects["1"].toString(), "fbgate");
    EXPECT_FALSE(objects["2"].toString().isEmpty());
    // Access to a single object returns that one alone, not those after it.
    EXPECT_EQ(r[5]["objects"].toObject().keys(), QStringList{"2"}) << Show(r[5]).toStdString();
    EXPECT_EQ(r[6]["exception"].toInt(), 2) << Show(r[6]).toStdString();
    EXPECT_EQ(r[7]["exception"].toInt(), 3) << Show(r[7]).toStdString();
}

} // namespace
