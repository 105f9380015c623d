// The serial link, used with Qt's blocking calls on the exchange thread
// (no event loop), and the host:port parsing of the network links.
#include "host/core/transport.h"

#include <QFileInfo>
#include <QSerialPort>
#include <QThread>
#include <algorithm>
#include <cmath>

namespace fbhost {
namespace {

constexpr int kConnectTimeoutMs = 3000;
constexpr int kWriteTimeoutMs = 3000;

int Remaining(double deadline, const WallClock &clock) {
    return std::max(0, static_cast<int>(std::ceil(deadline - clock.NowMs())));
}

class SerialTransport : public Transport {
public:
    explicit SerialTransport(const SerialSettings &s) : s_(s) {}

    QString Describe() const override {
        return QString("serial %1 %2 %3%4%5")
            .arg(s_.device)
            .arg(s_.baud)
            .arg(s_.dataBits)
            .arg(s_.parity)
            .arg(s_.stopBits);
    }

    bool Open(QString *error) override {
        port_.close();
        port_.setPortName(s_.device);
        if (!port_.open(QIODevice::ReadWrite)) {
            *error = QString("cannot open %1: %2").arg(s_.device, port_.errorString());
            return false;
        }
        // A pseudo-terminal (fbsim --pty) keeps its own character size and
        // parity and refuses others; its bytes arrive as sent whatever the
        // framing, so only the settings it takes are insisted on there.
        const bool pty = QFileInfo(s_.device).canonicalFilePath().startsWith("/dev/pts/");
        bool ok = port_.setBaudRate(s_.baud);
        const bool framing = port_.setDataBits(static_cast<QSerialPort::DataBits>(s_.dataBits)) &&
                             port_.setParity(s_.parity == 'N'   ? QSerialPort::NoParity
                                             : s_.parity == 'O' ? QSerialPort::OddParity
                                                                : QSerialPort::EvenParity);
        if (!framing && pty) port_.clearError();
        ok = ok && (framing || pty) &&
             port_.setStopBits(s_.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop) &&
             port_.setFlowControl(QSerialPort::NoFlowControl);
        if (!ok) {
            *error = QString("cannot set up %1: %2").arg(Describe(), port_.errorString());
            port_.close();
            return false;
        }
        port_.clear(QSerialPort::AllDirections);
        return true;
    }

    void Close() override { port_.close(); }
    bool IsOpen() const override { return port_.isOpen(); }

    int Discard() override {
        int dropped = 0;
        while (port_.waitForReadyRead(0))
            dropped += port_.readAll().size();
        dropped += port_.readAll().size();
        port_.clear(QSerialPort::Input);
        CheckLost();
        return dropped;
    }

    bool Send(const QByteArray &bytes) override {
        if (!port_.isOpen() || port_.write(bytes) != bytes.size()) {
            CheckLost();
            return false;
        }
        while (port_.bytesToWrite() > 0) {
            if (!port_.waitForBytesWritten(kWriteTimeoutMs)) return !CheckLost() && port_.bytesToWrite() == 0;
        }
        return !CheckLost();
    }

    CollectResult Collect(QByteArray *buffer, const ReplyComplete &complete, int timeoutMs) override {
        const double deadline = clock_.NowMs() + timeoutMs;
        for (;;) {
            buffer->append(port_.readAll());
            if (complete(*buffer)) return CollectResult::Complete;
            if (CheckLost()) return CollectResult::LinkLost;
            const int left = Remaining(deadline, clock_);
            if (left <= 0) return CollectResult::Timeout;
            if (!port_.waitForReadyRead(left)) {
                if (CheckLost()) return CollectResult::LinkLost;
                port_.clearError();
            }
        }
    }

    double NowMs() override { return clock_.NowMs(); }
    void Pause(int ms) override { QThread::msleep(static_cast<unsigned long>(std::max(0, ms))); }
    double CharMs() const override { return s_.CharMs(); }
    void MoveToThread(QThread *thread) override { port_.moveToThread(thread); }

private:
    // A device that went away (USB adapter unplugged, pty closed).
    bool CheckLost() {
        if (port_.error() == QSerialPort::ResourceError ||
            port_.error() == QSerialPort::DeviceNotFoundError ||
            port_.error() == QSerialPort::PermissionError) {
            port_.close();
            return true;
        }
        return !port_.isOpen();
    }

    SerialSettings s_;
    QSerialPort port_;
    WallClock clock_;
};

} // namespace

std::unique_ptr<Transport> MakeSerialTransport(const SerialSettings &settings) {
    return std::make_unique<SerialTransport>(settings);
}

bool ParseHostPort(const QString &text, uint16_t defaultPort, QString *host, uint16_t *port) {
    QString h = text;
    uint16_t p = defaultPort;
    // "[::1]:500" for IPv6 literals; otherwise the last colon splits.
    if (h.startsWith('[')) {
        const int close = h.indexOf(']');
        if (close < 0) return false;
        const QString after = h.mid(close + 1);
        h = h.mid(1, close - 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(':')) return false;
            bool ok = false;
            const int v = after.mid(1).toInt(&ok);
            if (!ok || v < 1 || v > 65535) return false;
            p = static_cast<uint16_t>(v);
        }
    } else if (h.count(':') == 1) {
        const int colon = h.indexOf(':');
        bool ok = false;
        const int v = h.mid(colon + 1).toInt(&ok);
        if (!ok || v < 1 || v > 65535) return false;
        p = static_cast<uint16_t>(v);
        h = h.left(colon);
    }
    if (h.isEmpty()) return false;
    *host = h;
    *port = p;
    return true;
}

} // namespace fbhost
