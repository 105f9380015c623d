#include "rig.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hosttest {

FreshDriver::FreshDriver() {
    const QString copy = dir_.filePath("libfatekfb.so");
    if (!QFile::copy(FATEKFB_LIBRARY_PATH, copy)) {
        error = "cannot copy " FATEKFB_LIBRARY_PATH;
        return;
    }
    api.Load(copy, &error);
}

SimRig::SimRig(const fbpoll::PollConfig &poll, const fbsim::Config &sim,
               const fbpoll::ExchangeSettings &settings, double charMs)
    : link(sim, fbpoll::SimTransport::Clock::Virtual, charMs), ex(driver.api, link, settings),
      poller(driver.api, ex, link, poll) {
    EXPECT_TRUE(driver.api.Loaded()) << driver.error.toStdString();
    QString error;
    link.Open(&error);
    ex.SetFrameLog([this](const fbpoll::FrameEvent &e) { frames.push_back(e); });
    poller.Start();
}

QList<QByteArray> SimRig::Sent() const {
    QList<QByteArray> out;
    for (const fbpoll::FrameEvent &e : frames)
        if (e.direction == fbpoll::FrameDirection::Out) out.append(e.bytes);
    return out;
}

bool FbsimProcess::Start(const QStringList &args, QString *error) {
    Stop();
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    process_->start(FBSIM_PATH, args);
    if (!process_->waitForStarted(5000)) {
        *error = "fbsim did not start: " + process_->errorString();
        return false;
    }
    const bool wantTcp = args.contains("--tcp"), wantUdp = args.contains("--udp"),
               wantPty = args.contains("--pty");
    QElapsedTimer timer;
    timer.start();
    QByteArray pending;
    while ((wantTcp && tcp.isEmpty()) || (wantUdp && udp.isEmpty()) || (wantPty && pty.isEmpty())) {
        if (timer.elapsed() > 10000 || process_->state() == QProcess::NotRunning) {
            *error = "fbsim did not get ready: " + QString::fromUtf8(process_->readAllStandardError());
            return false;
        }
        process_->waitForReadyRead(100);
        pending += process_->readAllStandardOutput();
        int nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(nl)).trimmed();
            pending.remove(0, nl + 1);
            log_ += line + "\n";
            const QStringList parts = line.split(' ');
            if (parts.size() != 2) continue;
            if (parts[0] == "tcp")
                tcp = parts[1];
            else if (parts[0] == "udp")
                udp = parts[1];
            else if (parts[0] == "pty")
                pty = parts[1];
        }
    }
    return true;
}

void FbsimProcess::Stop() {
    if (!process_) return;
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
    log_ += QString::fromUtf8(process_->readAllStandardError());
    process_.reset();
    tcp.clear();
    udp.clear();
    pty.clear();
}

void FbsimProcess::Kill() {
    if (!process_ || process_->state() == QProcess::NotRunning) return;
    ::kill(static_cast<pid_t>(process_->processId()), SIGKILL);
    process_->waitForFinished(5000);
    log_ += QString::fromUtf8(process_->readAllStandardError());
}

uint16_t DeadUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

double CpuMs(qint64 pid) {
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray stat = f.readAll();
    // The fields after the command name (which may hold spaces), from
    // field 3 on: utime and stime are fields 14 and 15.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return -1;
    const double ticks = fields[11].toDouble() + fields[12].toDouble();
    return 1000.0 * ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

ToolRun RunFbpoll(const QStringList &args, int timeoutMs) {
    ToolRun r;
    QProcess p;
    p.start(FBPOLL_PATH, QStringList{"--driver", FATEKFB_LIBRARY_PATH} + args);
    if (!p.waitForStarted(5000)) {
        r.err = "fbpoll did not start";
        return r;
    }
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        r.err = "fbpoll did not finish in time\n";
    }
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err += QString::fromUtf8(p.readAllStandardError());
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

bool FlakyLink::Open(QString *error) {
    ++opens;
    if (failOpens > 0) {
        --failOpens;
        *error = "refused (test)";
        return false;
    }
    closed_ = false;
    return inner_.Open(error);
}

bool FlakyLink::Send(const QByteArray &bytes) {
    ++sends;
    sent.append(bytes);
    if (failSends.count(sends)) {
        closed_ = true;
        return false;
    }
    return inner_.Send(bytes);
}

QString WriteMemoryFile(QTemporaryDir &dir, const QByteArray &json) {
    const QString path = dir.filePath("memory.json");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(json);
    return path;
}

QVector<fbpoll::Tag> Tags(const QStringList &texts) {
    QVector<fbpoll::Tag> out;
    for (const QString &t : texts) {
        fbpoll::Tag tag;
        QString error;
        EXPECT_TRUE(fbpoll::ParseTag(t, &tag, &error)) << error.toStdString();
        out.append(tag);
    }
    return out;
}

} // namespace hosttest

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
