// fbgate's MQTT side as a plant runs it: the gateway's and each station's
// status, /set payloads over the limit or wrong, a write of many points,
// and TLS to the broker with certificates made by openssl. mosquitto,
// mosquitto_sub and mosquitto_pub against fbgate against fbsim.
#include "tests/host/gate/rig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QThread>
#include <gtest/gtest.h>
#include <iostream>

using namespace gatetest;

namespace {

class PlantMqtt : public ::testing::Test {
protected:
    // fbgate from a file; `mqtt` goes inside its "mqtt" object.
    void StartGate(const QString &tags, const QString &mqtt, const QStringList &simExtra = {}) {
        QString error;
        ASSERT_TRUE(sim.Start(R"({"1": {"D100": [1, 2, 3]}})", simExtra, &error)) << error.toStdString();
        const QString config = WriteFile(dir, "gate.json",
                                         QString(R"({
            "link": {"type": "tcp", "address": "%1", "timeout_ms": 100, "retries": 1},
            "poll": [{"interval_ms": 50, "tags": [%2]}],
            "mqtt": {"host": "127.0.0.1", "prefix": "test", %3}
        })")
                                             .arg(sim.address, tags, mqtt)
                                             .toUtf8());
        ASSERT_TRUE(gate.Start({"--config", config, "-v"}, &error, false)) << error.toStdString();
    }
    // A CA, the broker's certificate for 127.0.0.1 and a client's, by openssl,
    // in dir; ec: the key parameters' argument for more.
    void MakeCertificates(QString *ec) {
        const QString d = dir.path();
        WriteFile(dir, "san.ext", "subjectAltName=IP:127.0.0.1\n");
        // A second listener's certificate names another host only: a client
        // that connects to 127.0.0.1 meets a host name it did not ask for. (Not
        // "localhost": with "::1 localhost" in /etc/hosts, as Debian writes it,
        // the client would try ::1 first, where no broker listens.)
        WriteFile(dir, "elsewhere.ext", "subjectAltName=DNS:plc-broker.invalid\n");
        *ec = "ec:" + WriteFile(dir, "ec.pem", "");
        const ToolRun params =
            RunTool("/usr/bin/openssl", {"ecparam", "-name", "prime256v1", "-out", d + "/ec.pem"});
        ASSERT_EQ(params.exitCode, 0)
            << "openssl (package openssl) is missing or failed: " << params.err.toStdString();
        const QList<QStringList> steps = {
            {"req", "-x509", "-newkey", *ec, "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.crt",
             "-days", "2", "-subj", "/CN=fbgate test CA"},
            {"req", "-newkey", *ec, "-nodes", "-keyout", d + "/server.key", "-out", d + "/server.csr",
             "-subj", "/CN=127.0.0.1"},
            {"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
             "-CAcreateserial", "-out", d + "/server.crt", "-days", "2", "-extfile", d + "/san.ext"},
            {"req", "-newkey", *ec, "-nodes", "-keyout", d + "/client.key", "-out", d + "/client.csr",
             "-subj", "/CN=fbgate"},
            {"x509", "-req", "-in", d + "/client.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
             "-CAcreateserial", "-out", d + "/client.crt", "-days", "2"},
            {"req", "-newkey", *ec, "-nodes", "-keyout", d + "/elsewhere.key", "-out", d + "/elsewhere.csr",
             "-subj", "/CN=plc-broker.invalid"},
            {"x509", "-req", "-in", d + "/elsewhere.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key",
             "-CAcreateserial", "-out", d + "/elsewhere.crt", "-days", "2", "-extfile", d + "/elsewhere.ext"},
        };
        for (const QStringList &s : steps) {
            const ToolRun r = RunTool("/usr/bin/openssl", s);
            ASSERT_EQ(r.exitCode, 0) << s.join(' ').toStdString() << ": " << r.err.toStdString();
        }
        // mosquitto may read its files as another user.
        QFile(d).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                QFileDevice::ReadOther | QFileDevice::ExeOther);
        for (const QString &f : QDir(d).entryList(QDir::Files))
            QFile(d + "/" + f)
                .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    }
    QString Port() const { return QString::number(broker.port); }
    // Publishes a write (its payload from a file) and returns its result.
    QString Set(const QString &element, const QByteArray &payload) {
        Child sub;
        QString error;
        EXPECT_TRUE(sub.Start(MOSQUITTO_SUB_PATH,
                              {"-h", "127.0.0.1", "-p", Port(), "-t", "test/1/" + element + "/set/result",
                               "-C", "1", "-W", "10", "-q", "1"},
                              &error));
        QThread::msleep(300);
        const QString file = WriteFile(dir, "payload", payload);
        const ToolRun pub =
            RunTool(MOSQUITTO_PUB_PATH, {"-h", "127.0.0.1", "-p", Port(), "-t", "test/1/" + element + "/set",
                                         "-f", file, "-q", "1"});
        EXPECT_EQ(pub.exitCode, 0) << pub.err.toStdString();
        // fbgate's -v log is read meanwhile, so that its pipe never fills.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000 && !sub.WaitForExit(20))
            gate.child.WaitForLog("\x01", 20);
        return sub.Out().trimmed();
    }
    Broker broker;
    Fbsim sim;
    Gate gate;
    QTemporaryDir dir;
};

TEST_F(PlantMqtt, StatusOfTheGatewayAndOfEachStation) {
    // Station 3 is named by a tag but fbsim does not answer it.
    QString error;
    ASSERT_TRUE(broker.Start(&error)) << error.toStdString();
    Child sub;
    ASSERT_TRUE(sub.Start(
        MOSQUITTO_SUB_PATH,
        {"-h", "127.0.0.1", "-p", Port(), "-t", "test/status", "-t", "test/+/status", "-v", "-W", "30"},
        &error));
    QThread::msleep(300);
    StartGate(R"("D0:4", "D0:4@3")", QString(R"("port": %1)").arg(broker.port), {"--station", "1"});
    ASSERT_TRUE(sub.WaitForOutput("test/3/status offline", 10000)) << sub.Out().toStdString();
    ASSERT_TRUE(sub.WaitForOutput("test/1/status online", 5000)) << sub.Out().toStdString();
    EXPECT_EQ(gate.child.Stop(), 0);
    ASSERT_TRUE(sub.WaitForOutput("test/status offline", 5000)) << sub.Out().toStdString();
    const QStringList lines = sub.Out().split('\n', Qt::SkipEmptyParts);
    // The gateway says online first and offline only when it ends.
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.first(), "test/status online") << sub.Out().toStdString();
    EXPECT_EQ(lines.count("test/status offline"), 1) << sub.Out().toStdString();
    EXPECT_EQ(lines.last(), "test/status offline") << sub.Out().toStdString();
    EXPECT_EQ(lines.count("test/1/status offline"), 1) << sub.Out().toStdString(); // on the way out
    EXPECT_EQ(lines.indexOf("test/1/status online"), lines.lastIndexOf("test/1/status online"));
}

TEST_F(PlantMqtt, PayloadsOverTheLimitOrWrongGetShortResults) {
    QString error;
    ASSERT_TRUE(broker.Start(&error)) << error.toStdString();
    StartGate(R"("D100:3", "M0:1500")", QString(R"("port": %1)").arg(broker.port));
    ASSERT_TRUE(gate.child.WaitForLog("mqtt: connected")) << gate.child.Err().toStdString();
    QByteArray many = "[";
    for (int i = 0; i < 1500; ++i)
        many += i ? (i % 2 ? ",0" : ",1") : "1";
    many += "]";
    const struct {
        const char *element;
        QByteArray payload;
        const char *result; // the whole result
    } cases[] = {
        {"D100", QByteArray(100 * 1024, '7'),
         "error: D100: payload of 102400 bytes is over the limit of 65536"},
        {"D100", QByteArray(60 * 1024, 'x'),
         "error: D100: payload: not a decimal number or a JSON array of them"},
        {"D101", "[" + QByteArray(30000, '1') + "]", "error: D101: payload: not a JSON array of values"},
        {"M0", many, "ok"},
        {"D100", "5", "ok"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Set(c.element, c.payload), c.result)
            << c.element << " " << c.payload.left(20).toStdString();
    ASSERT_TRUE(gate.child.WaitForLog("mqtt: test/1/D100/set 5: ok")) << gate.child.Err().toStdString();
    // A log line shows a payload's first bytes only.
    for (const QString &line : gate.child.Err().split('\n'))
        EXPECT_LT(line.size(), 400) << line.left(200).toStdString();
    ASSERT_EQ(sim.Stop(), 0);
    const QJsonObject m = sim.Dump();
    EXPECT_EQ(m["M1498"].toInt(), 1);
    EXPECT_FALSE(m.contains("M1499"));
    EXPECT_EQ(m["D100"].toInt(), 5);
}

TEST_F(PlantMqtt, TwoGatewaysWithTheDefaultClientIdKeepTheirConnections) {
    QString error;
    ASSERT_TRUE(broker.Start(&error)) << error.toStdString();
    ASSERT_TRUE(sim.Start(R"({"1": {"D100": [1, 2, 3]}})", {}, &error)) << error.toStdString();
    Gate gates[2];
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(gates[i].Start({"--tcp", sim.address, "--mqtt", "127.0.0.1:" + Port(), "--prefix",
                                    QString("line%1").arg(i), "D100"},
                                   &error, false))
            << error.toStdString();
    for (Gate &g : gates)
        ASSERT_TRUE(g.child.WaitForLog("mqtt: connected", 5000)) << g.child.Err().toStdString();
    // Sharing a client id, each would knock the other off within a second.
    gates[0].child.WaitForLog("(output to come)", 3000);
    for (Gate &g : gates) {
        const QString log = g.child.Err();
        EXPECT_EQ(log.count("mqtt: connected"), 1) << log.toStdString();
        EXPECT_FALSE(log.contains("lost")) << log.toStdString();
    }
}

TEST_F(PlantMqtt, TlsToTheBrokerWithACertificate) {
    const QString d = dir.path();
    QString ec;
    ASSERT_NO_FATAL_FAILURE(MakeCertificates(&ec));
    const int tlsPort = FreePort();
    const int elsewherePort = FreePort();
    broker.extra = QString("listener %1 127.0.0.1\ncafile %2/ca.crt\ncertfile %2/server.crt\nkeyfile "
                           "%2/server.key\nrequire_certificate true\n"
                           "listener %3 127.0.0.1\ncafile %2/ca.crt\ncertfile %2/elsewhere.crt\nkeyfile "
                           "%2/elsewhere.key\nrequire_certificate true\n")
                       .arg(tlsPort)
                       .arg(d)
                       .arg(elsewherePort);
    QString error;
    ASSERT_TRUE(broker.Start(&error)) << error.toStdString();
    WriteFile(dir, "password", "tls-only-secret\n");
    StartGate(R"("D100:3")", QString(R"("port": %1, "ca_file": "%2/ca.crt", "cert_file": "%2/client.crt",
                                     "key_file": "%2/client.key", "user": "gate", "password_file": "%2/password")")
                                 .arg(tlsPort)
                                 .arg(d));
    ASSERT_TRUE(gate.child.WaitForLog("mqtt: connected", 10000)) << gate.child.Err().toStdString();
    // The values went through the TLS listener; read them on the plain one.
    const ToolRun r = RunTool(MOSQUITTO_SUB_PATH, {"-h", "127.0.0.1", "-p", Port(), "-t", "test/1/D100", "-v",
                                                   "-C", "1", "-W", "5"});
    EXPECT_EQ(r.out.trimmed(), "test/1/D100 [1,2,3]") << gate.child.Err().toStdString();
    // Without a client certificate the broker refuses the gateway.
    Gate plain;
    const QString config = WriteFile(dir, "no-cert.json",
                                     QString(R"({"link": {"type": "tcp", "address": "%1"},
        "poll": [{"tags": ["D100"]}],
        "mqtt": {"host": "127.0.0.1", "port": %2, "ca_file": "%3/ca.crt", "client_id": "other"}})")
                                         .arg(sim.address)
                                         .arg(tlsPort)
                                         .arg(d)
                                         .toUtf8());
    ASSERT_TRUE(plain.Start({"--config", config}, &error, false)) << error.toStdString();
    // A CA that did not sign the broker's certificate, and a host name the
    // certificate does not carry: each refusal said in the library's words.
    const QList<QStringList> other = {
        {"req", "-x509", "-newkey", ec, "-nodes", "-keyout", d + "/other.key", "-out", d + "/other.crt",
         "-days", "2", "-subj", "/CN=another CA"},
    };
    ASSERT_EQ(RunTool("/usr/bin/openssl", other[0]).exitCode, 0);
    struct {
        const char *what;
        int port;
        const char *ca;
        Gate g;
    } refused[] = {{"wrong CA", tlsPort, "other.crt", {}}, {"host name", elsewherePort, "ca.crt", {}}};
    for (auto &r : refused) {
        const QString file = WriteFile(dir, QString("%1.json").arg(r.ca),
                                       QString(R"({"link": {"type": "tcp", "address": "%1"},
        "poll": [{"tags": ["D100"]}],
        "mqtt": {"host": "127.0.0.1", "port": %2, "ca_file": "%3/%4", "cert_file": "%3/client.crt",
                 "key_file": "%3/client.key"}})")
                                           .arg(sim.address)
                                           .arg(r.port)
                                           .arg(d, r.ca)
                                           .toUtf8());
        ASSERT_TRUE(r.g.Start({"--config", file}, &error, false)) << error.toStdString();
    }
    for (auto &r : refused)
        r.g.child.WaitForLog("certificate verify failed", 10000);
    // Past the next attempts (one a second at first): each reason once.
    EXPECT_TRUE(plain.child.WaitForLog("alert certificate required", 10000))
        << plain.child.Err().toStdString();
    plain.child.WaitForLog("(output to come)", 2500);
    const QString noCert = plain.child.Err();
    EXPECT_FALSE(noCert.contains("mqtt: connected")) << noCert.toStdString();
    EXPECT_EQ(noCert.count("alert certificate required"), 1) << noCert.toStdString();
    EXPECT_LE(noCert.count("connection to 127.0.0.1"), 1) << noCert.toStdString();
    for (auto &r : refused) {
        const QString log = r.g.child.Err();
        EXPECT_FALSE(log.contains("mqtt: connected")) << r.what;
        EXPECT_EQ(log.count("certificate verify failed"), 1) << r.what << "\n" << log.toStdString();
    }
    EXPECT_TRUE(refused[1].g.child.Err().contains("host name verification failed"))
        << refused[1].g.child.Err().toStdString();
}

TEST_F(PlantMqtt, AFailedTlsHandshakeIsTriedAgainUntilTheBrokerIsThere) {
    // Something else answers on the broker's port first, a moment after the
    // connection is made: the TLS handshake fails in the client's loop,
    // which for libmosquitto's own loop is an end, for good. Then the broker
    // listens there. The gateway keeps trying and connects.
    const QString d = dir.path();
    QString ec;
    ASSERT_NO_FATAL_FAILURE(MakeCertificates(&ec));
    const int tlsPort = FreePort();
    Child impostor;
    QString error;
    ASSERT_TRUE(impostor.Start("/usr/bin/python3",
                               {"-c", QString("import socket, time\n"
                                              "s = socket.socket()\n"
                                              "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                              "s.bind(('127.0.0.1', %1)); s.listen(8); print('listening', "
                                              "flush=True)\n"
                                              "while True:\n"
                                              "    c, _ = s.accept(); time.sleep(0.3); "
                                              "c.sendall(b'not TLS\\r\\n' * 64); c.close()\n")
                                          .arg(tlsPort)},
                               &error))
        << error.toStdString();
    ASSERT_FALSE(impostor.WaitForLine("listening").isNull());
    StartGate(R"("D100:3")", QString(R"("port": %1, "ca_file": "%2/ca.crt", "cert_file": "%2/client.crt",
                                     "key_file": "%2/client.key")")
                                 .arg(tlsPort)
                                 .arg(d));
    ASSERT_TRUE(gate.child.WaitForLog("wrong version number", 10000)) << gate.child.Err().toStdString();
    impostor.Stop();
    broker.extra = QString("listener %1 127.0.0.1\ncafile %2/ca.crt\ncertfile %2/server.crt\nkeyfile "
                           "%2/server.key\nrequire_certificate true\n")
                       .arg(tlsPort)
                       .arg(d);
    ASSERT_TRUE(broker.Start(&error)) << error.toStdString();
    EXPECT_TRUE(gate.child.WaitForLog("mqtt: connected", 10000)) << gate.child.Err().toStdString();
    const ToolRun r = RunTool(MOSQUITTO_SUB_PATH, {"-h", "127.0.0.1", "-p", Port(), "-t", "test/1/D100", "-v",
                                                   "-C", "1", "-W", "5"});
    EXPECT_EQ(r.out.trimmed(), "test/1/D100 [1,2,3]") << gate.child.Err().toStdString();
}

} // namespace
