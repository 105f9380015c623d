#include "tests/host/gate/rig.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gatetest {

QString MissingProgram(const QString &program) {
    // The Debian package each outside program the tests run comes from
    // (scripts/deps.sh installs them all).
    static const struct {
        const char *name, *package;
    } kPackages[] = {{"ss", "iproute2"},
                     {"python3", "python3"},
                     {"mosquitto", "mosquitto"},
                     {"mosquitto_sub", "mosquitto-clients"},
                     {"mosquitto_pub", "mosquitto-clients"},
                     {"mbpoll", "mbpoll"}};
    const QFileInfo file(program);
    if (!file.isAbsolute() || file.isExecutable()) return QString();
    QString package = "?";
    for (const auto &p : kPackages)
        if (file.fileName() == p.name) package = p.package;
    return program + " is missing: install Debian's " + package + " package (make deps)";
}

bool Child::Start(const QString &program, const QStringList &args, QString *error) {
    Stop();
    if (const QString missing = MissingProgram(program); !missing.isEmpty()) {
        *error = missing;
        return false;
    }
    out_.clear();
    err_.clear();
    p_ = std::make_unique<QProcess>();
    p_->setProcessChannelMode(QProcess::SeparateChannels);
    p_->start(program, args);
    if (!p_->waitForStarted(5000)) {
        *error = program + " did not start: " + p_->errorString();
        return false;
    }
    return true;
}

QString Child::Out() {
    if (p_) out_ += QString::fromUtf8(p_->readAllStandardOutput());
    return out_;
}

QString Child::Err() {
    if (p_) err_ += QString::fromUtf8(p_->readAllStandardError());
    return err_;
}

QString Child::WaitForLine(const QString &prefix, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        for (const QString &line : Out().split('\n'))
            if (line.startsWith(prefix) && Out().contains(line + "\n"))
                return line.mid(prefix.size()).trimmed();
        if (!Running()) return QString();
        p_->waitForReadyRead(50);
    }
    return QString();
}

bool Child::WaitForLog(const QString &text, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (Err().contains(text)) return true;
        if (!Running()) return Err().contains(text);
        QCoreApplication::processEvents();
        p_->waitForReadyRead(50);
    }
    return false;
}

bool Child::WaitForExit(int timeoutMs) {
    if (!p_) return true;
    const bool ended = p_->state() == QProcess::NotRunning || p_->waitForFinished(timeoutMs);
    Out();
    Err();
    return ended;
}

bool Child::WaitForOutput(const QString &text, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (Out().contains(text)) return true;
        if (!Running()) return Out().contains(text);
        p_->waitForReadyRead(50);
    }
    return false;
}

void Child::Write(const QByteArray &data) {
    if (Running()) {
        p_->write(data);
        p_->waitForBytesWritten(5000);
    }
}

void Child::Signal(int sig) {
    if (Running()) ::kill(static_cast<pid_t>(p_->processId()), sig);
}

int Child::Stop(int graceMs) {
    if (!p_) return -1;
    if (Running()) {
        ::kill(static_cast<pid_t>(p_->processId()), SIGCONT); // a stopped process must see the TERM
        p_->terminate();
        if (!p_->waitForFinished(graceMs)) {
            p_->kill();
            p_->waitForFinished(5000);
        }
    }
    Out();
    Err();
    const int code = p_->exitStatus() == QProcess::NormalExit ? p_->exitCode() : -1;
    p_.reset();
    return code;
}

ToolRun RunTool(const QString &program, const QStringList &args, int timeoutMs) {
    ToolRun r;
    r.err = MissingProgram(program);
    if (!r.err.isEmpty()) return r;
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(5000)) {
        r.err = program + " did not start";
        return r;
    }
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        r.err = program + " did not finish in time\n";
    }
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err += QString::fromUtf8(p.readAllStandardError());
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

int FreePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

bool Fbsim::Start(const QByteArray &memory, const QStringList &extra, QString *error) {
    dumpPath = dir_.filePath("dump.json");
    const QString mem = WriteFile(dir_, "memory.json", memory);
    if (!child.Start(FBSIM_PATH,
                     QStringList{"--tcp", port ? QString("127.0.0.1:%1").arg(port) : "0", "--memory", mem,
                                 "--dump", dumpPath} +
                         extra,
                     error))
        return false;
    address = child.WaitForLine("tcp ");
    if (address.isEmpty()) *error = "fbsim did not listen: " + child.Err();
    return !address.isEmpty();
}

QJsonObject Fbsim::Dump() {
    QFile f(dumpPath);
    if (!f.open(QIODevice::ReadOnly)) return QJsonObject();
    return QJsonDocument::fromJson(f.readAll()).object()["1"].toObject();
}

bool Broker::Start(QString *error) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = FreePort();
        const QString conf = WriteFile(
            dir_, "mosquitto.conf",
            QString("listener %1 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\n%2")
                .arg(port)
                .arg(extra)
                .toUtf8());
        if (!child.Start(MOSQUITTO_PATH, QStringList{"-c", conf}, error)) return false;
        if (child.WaitForLog("running", 5000)) return true;
        child.Stop();
    }
    *error = "mosquitto did not start: " + child.Err();
    return false;
}

bool Gate::Start(const QStringList &args, QString *error, bool modbus) {
    if (!child.Start(FBGATE_PATH, QStringList{"--driver", FATEKFB_LIBRARY_PATH} + args, error)) return false;
    if (!modbus || (!args.contains("--modbus") && !args.contains("--config"))) return true;
    const QString line = child.WaitForLine("modbus ");
    if (line.isEmpty()) {
        *error = "fbgate did not listen: " + child.Err();
        return false;
    }
    modbusPort = line.section(':', -1).toInt();
    return true;
}

QJsonObject Op(int fc, int address, int count, const QList<int> &values, int unit) {
    QJsonObject o;
    o["fc"] = fc;
    o["address"] = address;
    o["count"] = count;
    QJsonArray v;
    for (const int x : values)
        v.append(x);
    o["values"] = v;
    o["unit"] = unit;
    return o;
}

QList<QJsonObject> Modbus(int port, const QList<QJsonObject> &ops, int timeoutMs) {
    QJsonArray list;
    for (const QJsonObject &o : ops)
        list.append(o);
    const ToolRun r = RunTool("/usr/bin/python3",
                              {MODBUS_CLIENT_PY, QString::number(port),
                               QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact))},
                              timeoutMs);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    QList<QJsonObject> out;
    for (const QString &line : r.out.split('\n', Qt::SkipEmptyParts))
        out.append(QJsonDocument::fromJson(line.toUtf8()).object());
    EXPECT_EQ(out.size(), ops.size()) << r.out.toStdString() << r.err.toStdString();
    return out;
}

RawModbus::~RawModbus() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawModbus::Connect(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

QList<int> RawModbus::Read(int address, int count) {
    ++tid_;
    const uint8_t req[12] = {static_cast<uint8_t>(tid_ >> 8),
                             static_cast<uint8_t>(tid_),
                             0,
                             0,
                             0,
                             6,
                             1,
                             3,
                             static_cast<uint8_t>(address >> 8),
                             static_cast<uint8_t>(address),
                             static_cast<uint8_t>(count >> 8),
                             static_cast<uint8_t>(count)};
    if (::send(fd_, req, sizeof req, MSG_NOSIGNAL) != sizeof req) return {};
    uint8_t head[9];
    if (!Receive(head, 9)) return {};
    if (head[7] == 0x83) return {-head[8]};
    QByteArray data(head[8], 0);
    if (!Receive(reinterpret_cast<uint8_t *>(data.data()), data.size())) return {};
    QList<int> out;
    for (int i = 0; i + 1 < data.size(); i += 2)
        out.append((static_cast<uint8_t>(data[i]) << 8) | static_cast<uint8_t>(data[i + 1]));
    return out;
}

bool RawModbus::Receive(uint8_t *to, int n) {
    for (int got = 0; got < n;) {
        const ssize_t r = ::recv(fd_, to + got, static_cast<size_t>(n - got), 0);
        if (r <= 0) return false;
        got += static_cast<int>(r);
    }
    return true;
}

QString WriteFile(QTemporaryDir &dir, const QString &name, const QByteArray &text) {
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(text);
    return path;
}

} // namespace gatetest

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
