// fbgate's Modbus side as a plant runs it: writes of every legal size, a
// silent station beside healthy ones, clients that idle, crowd the server
// or send their frames in slow pieces, and frames at the edges of the
// protocol. pymodbus and raw sockets against fbgate against fbsim.
#include "tests/host/gate/rig.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <iostream>
#include <unistd.h>

using namespace gatetest;

namespace {

QString Show(const QJsonObject &o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QList<int> Values(const QJsonObject &r) {
    QList<int> v;
    for (const QJsonValue &x : r["values"].toArray())
        v.append(x.toInt());
    return v;
}

// CPU seconds a process has used (user and system).
double CpuSeconds(qint64 pid) {
    // Fails once the process is gone; the caller then gets -1 in place of a time.
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    // The name in brackets may itself hold spaces or a bracket, so the line is cut after its last
    // ")". Index 0 is then field 3, which puts utime at 11 and stime at 12, both in clock ticks.
    const QList<QByteArray> fields = f.readAll().split(')').last().trimmed().split(' ');
    // After the name: state is field 3, utime 14 and stime 15 of the line.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / sysconf(_SC_CLK_TCK);
}

class PlantModbus : public ::testing::Test {
protected:
    // Like the other fixture's start, but the test chooses the memory and the simulator's options,
    // such as the stations it answers for.
    void Start(const QByteArray &memory, const QStringList &simExtra, const QStringList &gateArgs) {
        QString error;
        ASSERT_TRUE(sim.Start(memory, simExtra, &error)) << error.toStdString();
        ASSERT_TRUE(
            gate.Start(QStringList{"--tcp", sim.address, "--modbus", "127.0.0.1:0"} + gateArgs, &error))
            << error.toStdString();
    }
    // For settings given in a configuration file. modbusExtra is put in after a comma inside the
    // "modbus" object, so it has to be one or more members of JSON without braces around them.
    // Both markers are filled by one arg() call, so a percent sign in the inserted text is not
    // taken for a marker.
    void StartConfig(const QString &modbusExtra) {
        QString error;
        ASSERT_TRUE(sim.Start("{}", {}, &error)) << error.toStdString();
        const QString config = WriteFile(dir, "gate.json",
                                         QString(R"({
            "link": {"type": "tcp", "address": "%1", "timeout_ms": 200},
            "poll": [{"interval_ms": 100, "tags": ["D0:4"]}],
            "modbus": {"listen": "127.0.0.1:0", %2}
        })")
                                             .arg(sim.address, modbusExtra)
                                             .toUtf8());
        ASSERT_TRUE(gate.Start({"--config", config}, &error)) << error.toStdString();
    }
    Fbsim sim;
    Gate gate;
    QTemporaryDir dir;
};

// The first two writes overlap on purpose. Bits 2977 to 4001 are M977 to M2001 and are set to 1,
// then M0 to M1967 get a pattern with a 1 at each third coil. What is left above M1967 comes from
// the first write, so the order of the cases matters to the checks at the end.
TEST_F(PlantModbus, WritesOfEveryLegalSizeEndAndLeaveTheGatewayIdle) {
    Start("{}", {}, {"--timeout", "200", "D0:4"});
    QList<int> coils, registers, some;
    for (int i = 0; i < 1968; ++i)
        coils.append((i % 3) == 0 ? 1 : 0);
    for (int i = 0; i < 123; ++i)
        registers.append(1000 + i);
    for (int i = 0; i < 1025; ++i)
        some.append(1);
    const struct {
        const char *what;
        QJsonObject op;
        QList<int> values; // a read's values
    } cases[] = {
        {"1025 coils, one more than the driver's write list", Op(15, 2977, 1025, some), {}},
        {"1968 coils (FC15's limit)", Op(15, 2000, 1968, coils), {}},
        {"123 registers (FC16's limit)", Op(16, 6500, 123, registers), {}},
        {"a write after them", Op(6, 6150, 1, {77}), {}},
        {"back: the coils", Op(1, 2000, 1968), coils},
        {"back: the registers", Op(3, 6500, 123), registers},
        {"back: the last write", Op(3, 6150, 1), {77}},
    };
    QList<QJsonObject> ops;
    for (const auto &c : cases)
        ops.append(c.op);
    QElapsedTimer t;
    t.start();
    const QList<QJsonObject> results = Modbus(gate.modbusPort, ops, 30000);
    ASSERT_EQ(results.size(), static_cast<int>(std::size(cases)));
    for (int i = 0; i < results.size(); ++i) {
        EXPECT_TRUE(results[i]["ok"].toBool()) << cases[i].what << ": " << Show(results[i]).toStdString();
        if (!cases[i].values.isEmpty()) {
            EXPECT_EQ(Values(results[i]), cases[i].values) << cases[i].what;
        }
    }
    // Covers the seven requests together, so a large write that ended only by running into
    // timeouts would show.
    EXPECT_LT(t.elapsed(), 8000) << gate.child.Err().toStdString();
    // Idle again: polling four registers every 100 ms costs next to nothing.
    const double before = CpuSeconds(gate.child.Pid());
    QThread::msleep(1000);
    // A loop that kept spinning after the large writes would use close to a full second here.
    EXPECT_LT(CpuSeconds(gate.child.Pid()) - before, 0.2);
    ASSERT_EQ(sim.Stop(), 0);
    const QJsonObject m = sim.Dump();
    EXPECT_EQ(m["M2001"].toInt(), 1); // the last of the 1025, past their first round
    EXPECT_EQ(m["M1970"].toInt(), 1); // of the 1025, beyond the 1968
    EXPECT_EQ(m["M1965"].toInt(), 1); // of the 1968: 1965 % 3 == 0
    // 1966 % 3 is 1, so the second write put a 0 over the 1 from the first, and the dump leaves
    // out zeros.
    EXPECT_FALSE(m.contains("M1966"));
    // Register 6500 is D500, so the last of 123 is D622 with 1000 + 122.
    EXPECT_EQ(m["D622"].toInt(), 1122);
}

// Unit numbers choose the station, so a single client mixes requests to the two healthy stations
// with requests to the dead one.
TEST_F(PlantModbus, ASilentStationFailsOnlyItself) {
    // fbsim answers stations 1 and 2; the tags also name station 3.
    Start("{}", {"--station", "1,2"},
          {"--timeout", "100", "--retries", "1", "--interval", "20", "D0:4", "D0:4@2", "D0:4@3"});
    // Until the gateway has given station 3 up, a request to it would wait for timeouts and spoil
    // the time measured below.
    ASSERT_TRUE(gate.child.WaitForLog("station 3: PLC does not answer", 5000))
        << gate.child.Err().toStdString();
    QList<QJsonObject> ops;
    // Five requests a round, one of them to station 3, make 200 in all with 40 expected to fail.
    for (int i = 0; i < 40; ++i) {
        ops << Op(3, 6000, 4, {}, 1) << Op(3, 6000, 4, {}, 2) << Op(6, 6200, 1, {i}, 1)
            << Op(6, 6200, 1, {i}, 2);
        ops << Op(3, 6000, 1, {}, 3);
    }
    QElapsedTimer t;
    t.start();
    const QList<QJsonObject> r = Modbus(gate.modbusPort, ops);
    const qint64 elapsed = t.elapsed();
    ASSERT_EQ(r.size(), ops.size());
    int unit3 = 0;
    for (int i = 0; i < r.size(); ++i) {
        if (ops[i]["unit"].toInt() == 3) {
            EXPECT_EQ(r[i]["exception"].toInt(), 0x0B) << Show(r[i]).toStdString();
            ++unit3;
        } else {
            // A healthy station's request has to end well even when the one before it went to
            // station 3.
            EXPECT_TRUE(r[i]["ok"].toBool())
                << Show(ops[i]).toStdString() << ": " << Show(r[i]).toStdString();
        }
    }
    EXPECT_EQ(unit3, 40);
    // 200 requests, none waiting for station 3's timeouts but for a rare
    // probe (about one a second once backed off).
    EXPECT_LT(elapsed, 3000);
    const QString log = gate.child.Err();
    EXPECT_FALSE(log.contains("station 1: PLC does not answer")) << log.toStdString();
    EXPECT_FALSE(log.contains("station 2: PLC does not answer")) << log.toStdString();
    // The line marks the change from up to down, so probes that go on failing do not log it again.
    EXPECT_EQ(log.count("station 3: PLC does not answer"), 1) << log.toStdString();
}

TEST_F(PlantModbus, ASilentStationCostsAHealthyOneOneProbeAtMost) {
    // A SCADA writing station 1 every 20 ms with a 1 s timeout while
    // station 3 is down and probed: a write waits for one probe's reply
    // timeout (200 ms) at most, never for its retries and the settles
    // after them.
    Start("{}", {"--station", "1,2"}, {"--timeout", "200", "D0:4", "D0:4@2", "D0:4@3"});
    ASSERT_TRUE(gate.child.WaitForLog("station 3: PLC does not answer", 10000))
        << gate.child.Err().toStdString();
    // Writes a new value to D200 for 7 seconds, with 20 ms between writes. The reply to function 6
    // repeats the request, so comparing it with the frame checks transaction, address and value at
    // once. After a timeout the script opens a new connection, so that a late reply is not read as
    // the answer to the next write.
    const char *script = R"(
import socket, struct, sys, time
port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
s.settimeout(1.0)
took, late = [], 0
end = time.monotonic() + 7
i = 0
while time.monotonic() < end:
    i += 1
    frame = struct.pack(">HHHBBHH", i & 0xFFFF, 0, 6, 1, 6, 6200, i & 0xFFFF)
    t = time.monotonic()
    s.sendall(frame)
    try:
        reply = s.recv(100)
    except socket.timeout:
        late += 1
        s.close()
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(1.0)
        continue
    took.append((time.monotonic() - t) * 1000)
    if reply != frame:
        print("bad reply", reply.hex())
    time.sleep(0.02)
took.sort()
print("writes %d late %d max %.1f p99 %.1f" % (len(took), late, took[-1], took[int(len(took) * 0.99)]))
)";
    const ToolRun r = RunTool("/usr/bin/python3", {"-c", script, QString::number(gate.modbusPort)}, 30000);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_FALSE(r.out.contains("bad reply")) << r.out.toStdString();
    std::cout << r.out.toStdString();
    const QStringList f = r.out.trimmed().split(' ');
    // The summary is eight words, with the numbers at places 1, 3, 5 and 7. A line more in the
    // output would shift them, so the count is checked before they are used.
    ASSERT_EQ(f.size(), 8) << r.out.toStdString();
    // A lower bound on the writes, so that good times cannot come from a handful of samples.
    EXPECT_GT(f[1].toInt(), 100) << r.out.toStdString();
    EXPECT_EQ(f[3].toInt(), 0) << r.out.toStdString();
    // One probe's timeout, the write's own exchange and a busy machine's
    // scheduling.
    EXPECT_LT(f[5].toDouble(), 400) << r.out.toStdString();
    // The gateway is ended before its log is read, so what it writes on its way out is there too.
    ASSERT_EQ(gate.child.Stop(), 0);
    // Station 1's latency is its own replies', not the probes' waits.
    const QString log = gate.child.Err();
    // The line may occur more than once, and the last one covers the whole run.
    const int at = log.lastIndexOf("station 1: up");
    ASSERT_GE(at, 0) << log.toStdString();
    const QString line = log.mid(at, log.indexOf('\n', at) - at);
    const double p99 = line.section("p99 ", 1).section(' ', 0, 0).toDouble();
    EXPECT_LT(p99, 50) << line.toStdString();
    EXPECT_EQ(log.count("station 3: PLC does not answer"), 1) << log.toStdString();
}

TEST_F(PlantModbus, AFrozenLineTakesEveryStationDown) {
    // fbsim stopped for 6 s: nothing on the line answers, so each station
    // goes down, not only the first to reach its own three abandonments,
    // and each comes back.
    Start("{}", {"--station", "1,2"}, {"--timeout", "200", "D0:4", "D0:4@2"});
    // Both stations have to be up before the stop, or the later count of two "PLC answers" lines
    // would not mean what it should.
    ASSERT_TRUE(gate.child.WaitForLog("station 2: PLC answers", 5000)) << gate.child.Err().toStdString();
    sim.child.Signal(SIGSTOP);
    QThread::msleep(6000);
    sim.child.Signal(SIGCONT);
    // The stop was long enough for the lines to be there already, so a short wait will do.
    for (const char *line : {"station 1: PLC does not answer", "station 2: PLC does not answer"})
        EXPECT_TRUE(gate.child.WaitForLog(line, 100)) << line << "\n" << gate.child.Err().toStdString();
    QElapsedTimer t;
    t.start();
    // Each station logs that it answers once at the start and once after the stop, hence two. A
    // test for the line's mere presence would be met by the first.
    const auto back = [&] {
        const QString log = gate.child.Err();
        return log.count("station 1: PLC answers") == 2 && log.count("station 2: PLC answers") == 2;
    };
    // The result is not used: the call serves as a wait of at most 50 ms between looks at the log.
    while (!back() && t.elapsed() < 5000)
        gate.child.WaitForLog("(output to come)", 50);
    EXPECT_TRUE(back()) << gate.child.Err().toStdString();
}

// The script's pauses fit the limits set below. After 1.3 s the first two clients have been idle
// longer than the 1 s for displacing but less than the 2 s for closing, so a third takes the place
// of the first, and the second goes by its own idle time. Four pieces 0.7 s apart complete a frame
// after 2.1 s, within 3 s; twelve single bytes would take 7.7 s and are cut off.
TEST_F(PlantModbus, ClientsThatIdleCrowdOrTrickle) {
    StartConfig(R"("max_clients": 2, "idle_timeout_s": 2, "displace_idle_s": 1, "frame_timeout_ms": 3000)");
    const char *script = R"(
import socket, sys, time
port = int(sys.argv[1])
read = bytes.fromhex("000100000006010317700001")
def connect():
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(10)
    return s
def closed(s):
    try:
        return s.recv(100) == b""
    except (ConnectionResetError, socket.timeout):
        return True
a = connect(); b = connect()
time.sleep(1.3)
c = connect()
c.sendall(read)
print("third client served", len(c.recv(100)))
print("idlest displaced", closed(a))
print("idle one closed", closed(b))
d = connect()
for i in range(0, 12, 3):
    d.sendall(read[i:i + 3])
    time.sleep(0.7)
print("slow frame answered", len(d.recv(100)))
d.close()
e = connect()
try:
    for i in range(12):
        e.sendall(read[i:i + 1])
        time.sleep(0.7)
except (BrokenPipeError, ConnectionResetError):
    pass
print("too slow closed", closed(e))
)";
    const ToolRun r = RunTool("/usr/bin/python3", {"-c", script, QString::number(gate.modbusPort)}, 60000);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // One register makes a reply of 9 + 2 = 11 bytes.
    EXPECT_TRUE(r.out.contains("third client served 11\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("idlest displaced True\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("idle one closed True\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("slow frame answered 11\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("too slow closed True")) << r.out.toStdString();
    // The log shows that the frame limit closed the trickling client, which the closed socket
    // alone does not tell.
    EXPECT_TRUE(gate.child.WaitForLog("a frame not complete after 3000 ms", 3000))
        << gate.child.Err().toStdString();
}

// A function with its top bit already set keeps its number in the exception, so 0x83 is answered
// with 0x83. The two large writes are each one past the legal count but agree with their own
// lengths: 124 registers give 7 + 6 + 248 = 261 bytes, and 1969 coils need 247 bytes and give 260.
// Both are therefore answered with code 03, and the last read shows that the reader is still at
// the start of a frame.
TEST_F(PlantModbus, FramesAtTheEdgesOfTheProtocol) {
    StartConfig(R"("max_clients": 4)");
    // Each on one connection, which stays open: the replies by hand.
    const char *script = R"(
import socket, sys
port = int(sys.argv[1])
s = socket.create_connection(("127.0.0.1", port))
s.settimeout(5)
frames = [
    ("function 0x83", bytes.fromhex("000a00000006018317700001")),
    ("function 0x81", bytes.fromhex("000b00000006018107d00001")),
    ("function 0xff", bytes.fromhex("000c0000000601ff07d00001")),
    ("fc16 of 124 registers, 261 bytes", bytes.fromhex("000d000000ff0110177c007cf8") + bytes(248)),
    ("fc15 of 1969 coils", bytes.fromhex("000e000000fe010f07d007b1f7") + bytes(247)),
    ("a read after them", bytes.fromhex("000f00000006010317700001")),
]
for name, frame in frames:
    s.sendall(frame)
    print(name, s.recv(300).hex())
)";
    const ToolRun r = RunTool("/usr/bin/python3", {"-c", script, QString::number(gate.modbusPort)}, 60000);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Each line ends with its newline, so a reply with further bytes after the expected ones does
    // not match.
    const struct {
        const char *line;
    } expect[] = {
        {"function 0x83 000a00000003018301\n"},
        {"function 0x81 000b00000003018101\n"},
        {"function 0xff 000c0000000301ff01\n"},
        {"fc16 of 124 registers, 261 bytes 000d00000003019003\n"},
        {"fc15 of 1969 coils 000e00000003018f03\n"},
        {"a read after them 000f000000050103020000\n"},
    };
    for (const auto &e : expect)
        EXPECT_TRUE(r.out.contains(e.line)) << e.line << r.out.toStdString();
}

} // namespace
