// The link between a host tool and a PLC: a serial port, a TCP or UDP socket, or
// the simulator inside the process. The exchange loop uses it from one
// thread: discard waiting input, send a request, collect the reply.
#ifndef FBHOST_TRANSPORT_H
#define FBHOST_TRANSPORT_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QThread>
#include <functional>
#include <memory>

namespace fbhost {

enum class CollectResult {
    Complete, // the predicate said the reply is complete
    Timeout,  // the time ran out first; whatever came is in the buffer
    LinkLost  // the link broke while waiting
};

// Tells, from the bytes collected so far, whether the reply is complete.
using ReplyComplete = std::function<bool(const QByteArray &)>;

class Transport {
public:
    virtual ~Transport() = default;
    // "serial /dev/ttyUSB0 9600 7E1", "tcp 10.0.0.5:500", ...
    virtual QString Describe() const = 0;
    virtual bool Open(QString *error) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // Drops the input that is waiting; returns the number of bytes dropped.
    virtual int Discard() = 0;
    // Sends all bytes; false when the link is lost.
    virtual bool Send(const QByteArray &bytes) = 0;
    // Appends arriving bytes to *buffer until complete(*buffer) or
    // timeoutMs have passed. Bytes may come in pieces of any size, so the
    // buffer can hold more than the predicate needed.
    virtual CollectResult Collect(QByteArray *buffer, const ReplyComplete &complete, int timeoutMs) = 0;
    // Milliseconds on this transport's clock, for latency and time stamps.
    virtual double NowMs() = 0;
    // Lets ms pass on this transport's clock (between cycles, during back-off).
    virtual void Pause(int ms) = 0;
    // Time one character takes on the line, in ms; 0 on links without a
    // line speed of their own (the network).
    virtual double CharMs() const { return 0.0; }
    // The thread that uses the link from now on (a host that opens it on
    // one thread and exchanges on another calls this before the other
    // starts): a link built on Qt objects hands them over, so that their
    // notifiers work there.
    virtual void MoveToThread(QThread *) {}
};

// Serial line settings; the defaults are the PLC's factory settings.
// The serial line settings a link may take.
constexpr int kMinBaud = 50, kMaxBaud = 4000000;
constexpr int kMinDataBits = 7, kMaxDataBits = 8;
constexpr int kMinStopBits = 1, kMaxStopBits = 2;

struct SerialSettings {
    QString device;
    int baud = 9600;
    char parity = 'E'; // 'N', 'E' or 'O'
    int dataBits = 7;
    int stopBits = 1;
    // Bits one character takes on the line: start, data, parity, stop.
    int BitsPerChar() const { return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits; }
    double CharMs() const { return baud > 0 ? 1000.0 * BitsPerChar() / baud : 0.0; }
};

std::unique_ptr<Transport> MakeSerialTransport(const SerialSettings &settings);
std::unique_ptr<Transport> MakeTcpTransport(const QString &host, uint16_t port);
std::unique_ptr<Transport> MakeUdpTransport(const QString &host, uint16_t port);

// Splits "HOST[:PORT]"; the port defaults to defaultPort. False on a bad port.
bool ParseHostPort(const QString &text, uint16_t defaultPort, QString *host, uint16_t *port);

// Real-time clock shared by the device transports.
class WallClock {
public:
    WallClock() { timer_.start(); }
    double NowMs() const { return timer_.nsecsElapsed() / 1e6; }

private:
    QElapsedTimer timer_;
};

} // namespace fbhost

#endif
