// What --check asks of the machine: each check against a case that passes
// and the cases a plant meets (a missing folder, a port another program
// holds, a serial port that is not there or not a device, an unreadable
// TLS file), in-process; and the lines and exit status of fbgate --check.
#include "host/gate/app/machine_check.h"
#include "tests/host/gate/rig.h"

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

namespace {

using fbgate::GateConfig;
using gatetest::RunTool;
using gatetest::ToolRun;

QString Lines(const QList<fbgate::MachineLine> &lines) {
    QString out;
    for (const fbgate::MachineLine &l : lines)
        out += QString(l.ok ? "ok " : "bad ") + l.text + "\n";
    return out;
}

TEST(MachineCheck, EachCheckPassesAndFails) {
    QTemporaryDir dir;
    QFile plain(dir.filePath("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    QTcpServer holder; // a port another program holds
    ASSERT_TRUE(holder.listen(QHostAddress("127.0.0.1"), 0));
    const int held = holder.serverPort();

    struct Case {
        const char *what;
        std::function<void(GateConfig *)> set;
        bool ok;
        QString line; // the line's start
    } cases[] = {
        {"history in a writable folder",
         [&](GateConfig *c) { c->historySettings.path = dir.filePath("h.db"); }, true,
         "history " + dir.filePath("h.db") + ": writable (to be created)"},
        {"history in a folder that is not there",
         [&](GateConfig *c) { c->historySettings.path = dir.filePath("none/h.db"); }, false,
         "history " + dir.filePath("none/h.db") + ": folder " + dir.filePath("none") + ": No such file"},
        {"serial port /dev/null (a character device)",
         [](GateConfig *c) {
             c->link.kind = fbgate::LinkKind::Serial;
             c->link.serial.device = "/dev/null";
         },
         true, "serial port /dev/null: present"},
        {"serial port not there",
         [](GateConfig *c) {
             c->link.kind = fbgate::LinkKind::Serial;
             c->link.serial.device = "/dev/ttyUSB-none";
         },
         false, "serial port /dev/ttyUSB-none: No such file"},
        {"serial port a plain file",
         [&](GateConfig *c) {
             c->link.kind = fbgate::LinkKind::Serial;
             c->link.serial.device = plain.fileName();
         },
         false, "serial port " + plain.fileName() + ": not a character device"},
        {"CA file missing",
         [&](GateConfig *c) {
             c->mqtt = true;
             c->mqttSettings.caFile = dir.filePath("ca.pem");
         },
         false, "mqtt.ca_file " + dir.filePath("ca.pem") + ": No such file"},
        {"CA file readable",
         [&](GateConfig *c) {
             c->mqtt = true;
             c->mqttSettings.caFile = plain.fileName();
         },
         true, "mqtt.ca_file " + plain.fileName() + ": readable"},
        {"Modbus port held by another program",
         [&](GateConfig *c) {
             c->modbus = true;
             c->modbusSettings.port = static_cast<uint16_t>(held);
         },
         false, QString("modbus.listen 127.0.0.1:%1: in use").arg(held)},
        {"web port held by another program",
         [&](GateConfig *c) {
             c->http = true;
             c->httpSettings.port = held;
         },
         false, QString("http.listen 127.0.0.1:%1: in use").arg(held)},
        {"web port 0",
         [&](GateConfig *c) {
             c->http = true;
             c->httpSettings.port = 0;
         },
         true, "http.listen 127.0.0.1:0: a free port is picked at start"},
    };
    for (const Case &c : cases) {
        GateConfig config;
        c.set(&config);
        const QList<fbgate::MachineLine> lines = fbgate::CheckMachine(config);
        ASSERT_EQ(lines.size(), 1) << c.what << ":\n" << Lines(lines).toStdString();
        EXPECT_EQ(lines[0].ok, c.ok) << c.what << ": " << lines[0].text.toStdString();
        EXPECT_TRUE(lines[0].text.startsWith(c.line))
            << c.what << ": " << lines[0].text.toStdString() << "\nexpected " << c.line.toStdString();
    }
}

// The tool: every check a line, in the file's order of parts; a machine
// that fails one exits 2 after naming them all.
TEST(MachineCheck, CheckPrintsEveryLineAndFails) {
    QTemporaryDir dir;
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress("127.0.0.1"), 0));
    const QString path = dir.filePath("gate.json");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QString(R"({"poll": [{"tags": ["D0:4"]}], "modbus": {"listen": "127.0.0.1:%1"},
  "http": {"listen": "127.0.0.1:0"}, "history": {"file": "%2"}})")
                .arg(holder.serverPort())
                .arg(dir.filePath("none/h.db"))
                .toUtf8());
    f.close();
    const ToolRun r = RunTool(FBGATE_PATH, {"--check", path});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, path + ": http.listen 127.0.0.1:0: a free port is picked at start\n");
    EXPECT_TRUE(r.err.contains(path + ": error: history " + dir.filePath("none/h.db")))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(
        QString("%1: error: modbus.listen 127.0.0.1:%2: in use").arg(path).arg(holder.serverPort())))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.endsWith("fbgate: 2 errors on this machine for " + path + "\n")) << r.err.toStdString();
}

} // namespace

namespace {

// The files a user starts from load without an error: the complete example
// of docs/FBGATE.md (whose --check there also checks the machine, so the
// page shows it without running it) and the one the package puts under
// /usr/share/doc/fbgate/examples.
TEST(MachineCheck, TheShippedExamplesLoad) {
    QFile page(QString(FATEKFB_SOURCE_DIR) + "/docs/FBGATE.md");
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(page.readAll());
    const int marker = text.indexOf("<!-- file: gateway.json -->");
    ASSERT_GE(marker, 0);
    const int start = text.indexOf("```json\n", marker) + 8;
    const int end = text.indexOf("```", start);
    ASSERT_GT(end, start);
    QTemporaryDir dir;
    const QString doc = dir.filePath("gateway.json");
    QFile out(doc);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(text.mid(start, end - start).toUtf8());
    out.close();
    qputenv("FBGATE_MQTT_PASSWORD", "secret");
    for (const QString &path : {doc, QString(FATEKFB_SOURCE_DIR) + "/host/gate/app/gateway.example.json"}) {
        GateConfig config;
        QStringList errors;
        EXPECT_TRUE(fbgate::LoadConfig(path, &config, &errors)) << path.toStdString() << ":\n"
                                                                << errors.join('\n').toStdString();
    }
}

} // namespace
