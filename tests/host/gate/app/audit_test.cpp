// The audit trail as an operator reads it: a write through each front end
// (the HTTP API under two named tokens, Modbus, MQTT) against fbsim, each
// found as a log line at the default level, in GET /api/audit and in the
// history's writes table; refused tokens counted and their log lines held
// to one per interval.
#include "tests/host/gate/rig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <gtest/gtest.h>

using namespace gatetest;

namespace {

ToolRun Curl(const QString &url, const QStringList &args = {}) {
    return RunTool("/usr/bin/curl", QStringList{"-s", "-w", "\n%{http_code}"} + args + QStringList{url});
}

// The status of a curl run (its last line).
int Status(const ToolRun &r) {
    return r.out.section('\n', -1).toInt();
}

TEST(Audit, EveryFrontEndsWritesAreOnRecord) {
    Broker broker;
    Fbsim sim;
    Gate gate;
    QString error;
    ASSERT_TRUE(broker.Start(&error)) << error.toStdString();
    ASSERT_TRUE(sim.Start(R"({"1": {"D100": [1, 2, 3]}})", {}, &error)) << error.toStdString();
    QTemporaryDir dir;
    WriteFile(dir, "operator", "op-Zq9-secret\n");
    WriteFile(dir, "scada", "scada-Kx2-secret\n");
    const QString config =
        WriteFile(dir, "gate.json",
                  QString(R"({
        "link": {"type": "tcp", "address": "%1", "timeout_ms": 200},
        "poll": [{"interval_ms": 50, "tags": ["D100:3", "M0:8"]}],
        "modbus": {"listen": "127.0.0.1:0"},
        "mqtt": {"host": "127.0.0.1", "port": %2, "prefix": "test"},
        "http": {"listen": "127.0.0.1:0",
                 "tokens": {"operator": "%3", "scada": {"file": "%4", "access": "read-only"}}},
        "history": {"file": "%5"}
    })")
                      .arg(sim.address)
                      .arg(broker.port)
                      .arg(dir.filePath("operator"), dir.filePath("scada"), dir.filePath("history.db"))
                      .toUtf8());
    ASSERT_TRUE(gate.Start({"--config", config}, &error)) << error.toStdString();
    const QString url = gate.child.WaitForLine("http ").trimmed();
    ASSERT_FALSE(url.isEmpty()) << gate.child.Err().toStdString();
    ASSERT_TRUE(gate.child.WaitForLog("mqtt: connected")) << gate.child.Err().toStdString();
    const QStringList post = {"-X", "POST", "-H", "Content-Type: application/json"};

    // HTTP: the operator's write, a bad body of the operator's, the
    // read-only token's write and a wrong token, refused.
    EXPECT_EQ(
        Status(Curl(url + "api/tags/D100:3", post + QStringList{"-H", "Authorization: Bearer op-Zq9-secret",
                                                                "-d", R"({"values": [7, 8]})"})),
        200);
    EXPECT_EQ(
        Status(Curl(url + "api/tags/D100:3", post + QStringList{"-H", "Authorization: Bearer op-Zq9-secret",
                                                                "-d", R"({"value": 1, "offset": "2"})"})),
        400);
    EXPECT_EQ(Status(Curl(url + "api/tags/D100:3",
                          post + QStringList{"-H", "Authorization: Bearer scada-Kx2-secret", "-d",
                                             R"({"value": 1})"})),
              403);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Status(Curl(url + "api/tags/D100:3", post + QStringList{"-H", "Authorization: Bearer guess",
                                                                          "-d", R"({"value": 1})"})),
                  401);
    // Modbus: function 6 to D102 (register 6102) from unit 1.
    const QList<QJsonObject> r = Modbus(gate.modbusPort, {Op(6, 6102, 1, {9})});
    ASSERT_EQ(r.size(), 1);
    EXPECT_TRUE(r[0]["ok"].toBool()) << QJsonDocument(r[0]).toJson().toStdString();
    // MQTT: M3 through its /set topic.
    const ToolRun pub = RunTool(MOSQUITTO_PUB_PATH, {"-h", "127.0.0.1", "-p", QString::number(broker.port),
                                                     "-t", "test/1/M3/set", "-m", "1", "-q", "1"});
    EXPECT_EQ(pub.exitCode, 0) << pub.err.toStdString();

    // Each a log line at the default level (no -v).
    for (const char *line :
         {"write http operator from 127.0.0.1: station 1 D100-D101 = [7,8]: ok",
          "write http operator from 127.0.0.1: station 1 D100:3 = {\"value\": 1, \"offset\": "
          "\"2\"}: invalid: offset: a whole number",
          "write modbus 127.0.0.1:", "unit 1 function 6 address 6102: station 1 D102 = 9: ok",
          "write mqtt test/1/M3/set: station 1 M3 = 1: ok",
          "http: token refused from 127.0.0.1: read-only token scada"})
        EXPECT_TRUE(gate.child.WaitForLog(line)) << line << "\n" << gate.child.Err().toStdString();
    // One line for the refused tokens that came within the interval.
    EXPECT_EQ(gate.child.Err().count("token refused"), 1) << gate.child.Err().toStdString();

    // GET /api/audit: the newest first, from the history's writes table.
    QThread::msleep(600); // the history's next batch
    const ToolRun audit = Curl(url + "api/audit?limit=10");
    ASSERT_EQ(Status(audit), 200) << audit.out.toStdString();
    const QJsonObject a = QJsonDocument::fromJson(audit.out.section('\n', 0, -2).toUtf8()).object();
    EXPECT_EQ(a["source"].toString(), "history");
    QStringList seen;
    for (const QJsonValue &w : a["writes"].toArray()) {
        const QJsonObject o = w.toObject();
        seen << QString("%1 %2 %3 %4")
                    .arg(o["front"].toString(), o["elements"].toString(), o["values"].toString(),
                         o["result"].toString());
        EXPECT_GT(o["t"].toDouble(), 0);
    }
    EXPECT_EQ(seen, QStringList({"mqtt M3 1 ok", "modbus D102 9 ok",
                                 "http D100:3 {\"value\": 1, \"offset\": \"2\"} invalid",
                                 "http D100-D101 [7,8] ok"}))
        << audit.out.toStdString();
    EXPECT_EQ(Status(Curl(url + "api/audit?limit=100000")), 400);
    const ToolRun one = Curl(url + "api/audit?limit=1");
    EXPECT_TRUE(one.out.contains("\"truncated\":true")) << one.out.toStdString();

    // Counted in the metrics by front end and outcome.
    const QString metrics = Curl(url + "metrics").out;
    for (const char *sample :
         {"fbgate_writes_total{front=\"http\",outcome=\"ok\"} 1",
          "fbgate_writes_total{front=\"http\",outcome=\"invalid\"} 1",
          "fbgate_writes_total{front=\"http\",outcome=\"unauthorized\"} 6",
          "fbgate_writes_total{front=\"modbus\",outcome=\"ok\"} 1",
          "fbgate_writes_total{front=\"mqtt\",outcome=\"ok\"} 1", "fbgate_http_tokens_refused_total 6"})
        EXPECT_TRUE(metrics.contains(sample)) << sample;
    ASSERT_EQ(gate.child.Stop(), 0);
    // The table itself, as another SQLite reader sees it.
    const ToolRun rows = RunTool(
        "/usr/bin/python3", {"-c",
                             "import sqlite3, sys\n"
                             "c = sqlite3.connect(sys.argv[1])\n"
                             "for r in c.execute('SELECT front, source, station, elements, \"values\", result"
                             " FROM writes ORDER BY t, rowid'): print('|'.join(map(str, r)))",
                             dir.filePath("history.db")});
    ASSERT_EQ(rows.exitCode, 0) << rows.err.toStdString();
    const QStringList lines = rows.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4) << rows.out.toStdString();
    EXPECT_EQ(lines[0], "http|operator from 127.0.0.1|1|D100-D101|[7,8]|ok");
    EXPECT_TRUE(lines[2].startsWith("modbus|127.0.0.1:")) << lines[2].toStdString();
    EXPECT_EQ(lines[3], "mqtt|test/1/M3/set|1|M3|1|ok");
    ASSERT_EQ(sim.Stop(), 0);
    const QJsonObject m = sim.Dump();
    EXPECT_EQ(QList<int>({m["D100"].toInt(), m["D101"].toInt(), m["D102"].toInt(), m["M3"].toInt()}),
              QList<int>({7, 8, 9, 1}));
}

} // namespace
