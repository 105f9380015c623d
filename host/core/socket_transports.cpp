// TCP and UDP links on plain sockets. The exchange loop is strictly one
// request, one reply, so each step is the fewest system calls that do it:
// one non-blocking read to drop stale input, one send, then poll and read
// until the reply is complete.
#include "host/core/transport.h"

#include "platform/sockets.h"

#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace fbhost {
namespace {

using fbplatform::kNoSocket;
using fbplatform::SocketError;
using fbplatform::SocketHandle;

constexpr int kConnectTimeoutMs = 3000;
constexpr int kWriteTimeoutMs = 3000;
constexpr int kReadChunk = 4096;

int Remaining(double deadline, const WallClock &clock) {
    return std::max(0, static_cast<int>(std::ceil(deadline - clock.NowMs())));
}

// Waits up to timeoutMs for `events` on fd; the poll result (0 on timeout).
int Wait(SocketHandle fd, short events, int timeoutMs, short *revents = nullptr) {
    fbplatform::PollEntry p{fd, events, 0};
    int r;
    do {
        r = fbplatform::PollSockets(&p, 1, timeoutMs);
    } while (r < 0 && fbplatform::Interrupted(SocketError()));
    if (revents) *revents = p.revents;
    return r;
}

QString ErrorText(int error) {
    return QString::fromLocal8Bit(fbplatform::SocketErrorText(error).c_str());
}

// A connection that a router dropped silently is noticed: an idle one by
// keepalive probes (after 30 s idle, 3 probes 10 s apart), a busy one when
// a request stays unacknowledged for 10 s. Either way the socket fails,
// and the exchange loop reopens the link.
void KeepAlive(SocketHandle fd) {
    fbplatform::SetKeepAlive(fd, 30, 10, 3);
#ifdef _WIN32
    constexpr int kTcpMaxRetransmitS = 5; // TCP_MAXRT, in seconds; missing from older headers
    fbplatform::SetIntOption(fd, IPPROTO_TCP, kTcpMaxRetransmitS, 10);
#else
    fbplatform::SetIntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, 10000);
#endif
}

class SocketTransport : public Transport {
public:
    SocketTransport(const QString &host, uint16_t port, bool datagram)
        : host_(host), port_(port), datagram_(datagram) {}
    ~SocketTransport() override { Close(); }

    QString Describe() const override {
        return QString("%1 %2:%3").arg(datagram_ ? "udp" : "tcp").arg(host_).arg(port_);
    }

    bool Open(QString *error) override {
        Close();
        if (!fbplatform::StartSockets()) {
            *error = "cannot start Windows sockets";
            return false;
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = datagram_ ? SOCK_DGRAM : SOCK_STREAM;
        addrinfo *list = nullptr;
        const QByteArray name = host_.toUtf8();
        const QByteArray service = QByteArray::number(port_);
        const int rc = ::getaddrinfo(name.constData(), service.constData(), &hints, &list);
        if (rc != 0) {
            *error = QString("cannot resolve %1: %2").arg(host_).arg(QString::fromUtf8(gai_strerror(rc)));
            return false;
        }
        QString why = "no address";
        for (addrinfo *a = list; a && fd_ == kNoSocket; a = a->ai_next) {
#ifdef SOCK_CLOEXEC
            const SocketHandle fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
#else
            const SocketHandle fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
#endif
            if (fd == kNoSocket) {
                why = ErrorText(SocketError());
                continue;
            }
            if (ConnectWithin(fd, a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), &why)) {
                fd_ = fd;
            } else {
                fbplatform::CloseSocket(fd);
            }
        }
        ::freeaddrinfo(list);
        if (fd_ == kNoSocket) {
            *error = QString("cannot %1 %2:%3: %4")
                         .arg(datagram_ ? "reach" : "connect to")
                         .arg(host_)
                         .arg(port_)
                         .arg(why);
            return false;
        }
        if (!datagram_) {
            fbplatform::SetIntOption(fd_, IPPROTO_TCP, TCP_NODELAY, 1);
            KeepAlive(fd_);
        }
        return true;
    }

    void Close() override {
        if (fd_ != kNoSocket) fbplatform::CloseSocket(fd_);
        fd_ = kNoSocket;
        receiveTimeoutMs_ = -1;
    }

    bool IsOpen() const override {
        return fd_ != kNoSocket;
    }

    int Discard() override {
        if (fd_ == kNoSocket) return 0;
        int dropped = 0;
        char buf[kReadChunk];
        for (;;) {
            const fbplatform::SocketSize n = fbplatform::ReceiveNoWait(fd_, buf, sizeof buf);
            if (n > 0) {
                dropped += static_cast<int>(n);
                continue;
            }
            const int e = n < 0 ? SocketError() : 0;
            if (n == 0 && !datagram_)
                Lost(); // the peer closed the connection
            else if (n < 0 && !fbplatform::WouldBlock(e) && !fbplatform::Interrupted(e))
                Lost();
            return dropped;
        }
    }

    bool Send(const QByteArray &bytes) override {
        const char *p = bytes.constData();
        qsizetype left = bytes.size();
        while (left > 0) {
            if (fd_ == kNoSocket) return false;
            const fbplatform::SocketSize n = fbplatform::SendNoWait(fd_, p, static_cast<size_t>(left));
            if (n > 0) {
                p += n;
                left -= n;
                continue;
            }
            const int e = n < 0 ? SocketError() : 0;
            if (n < 0 && fbplatform::Interrupted(e)) continue;
            if (n < 0 && fbplatform::WouldBlock(e) && Wait(fd_, POLLOUT, kWriteTimeoutMs) > 0) continue;
            Lost(); // refused datagram, broken connection or a write that never drains
            return false;
        }
        return true;
    }

    CollectResult Collect(QByteArray *buffer, const ReplyComplete &complete, int timeoutMs) override {
        const double deadline = clock_.NowMs() + timeoutMs;
        char buf[kReadChunk];
        for (;;) {
            if (complete(*buffer)) return CollectResult::Complete;
            if (fd_ == kNoSocket) return CollectResult::LinkLost;
            const int left = Remaining(deadline, clock_);
            if (left <= 0) return CollectResult::Timeout;
            // A blocking read bounded by the socket's receive timeout: one
            // system call per piece of the reply. The timeout is set again
            // only when it would wait noticeably too long.
            SetReceiveTimeout(left);
            const fbplatform::SocketSize n = fbplatform::ReceiveBytes(fd_, buf, sizeof buf);
            const int e = n < 0 ? SocketError() : 0;
            if (n > 0) {
                buffer->append(buf, static_cast<int>(n));
            } else if (n == 0 && !datagram_) {
                Lost();
                return complete(*buffer) ? CollectResult::Complete : CollectResult::LinkLost;
            } else if (n < 0 && !fbplatform::WouldBlock(e) && !fbplatform::Interrupted(e)) {
                Lost(); // e.g. a refused datagram: nothing listens at the port
                return complete(*buffer) ? CollectResult::Complete : CollectResult::LinkLost;
            }
        }
    }

    double NowMs() override {
        return clock_.NowMs();
    }
    void Pause(int ms) override {
        QThread::msleep(static_cast<unsigned long>(std::max(0, ms)));
    }

private:
    bool ConnectWithin(SocketHandle fd, const sockaddr *addr, socklen_t len, QString *why) {
        fbplatform::SetNonBlocking(fd, true);
        int rc = ::connect(fd, addr, len);
        int err = rc < 0 ? SocketError() : 0;
        if (rc < 0 && fbplatform::ConnectInProgress(err)) {
            short revents = 0;
            if (Wait(fd, POLLOUT, kConnectTimeoutMs, &revents) <= 0) {
                *why = "timed out";
                return false;
            }
            err = 0;
            socklen_t errLen = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &errLen);
            rc = err != 0 ? -1 : 0;
        }
        if (rc < 0) {
            *why = ErrorText(err);
            return false;
        }
        fbplatform::SetNonBlocking(fd,
                                   false); // blocking again: reads wait in the kernel, bounded by SO_RCVTIMEO
        return true;
    }

    void SetReceiveTimeout(int ms) {
        if (ms <= receiveTimeoutMs_ && ms + 2 >= receiveTimeoutMs_) return;
        fbplatform::SetReceiveTimeout(fd_, ms);
        receiveTimeoutMs_ = ms;
    }

    void Lost() {
        Close();
    }

    QString host_;
    uint16_t port_;
    bool datagram_;
    SocketHandle fd_ = kNoSocket;
    int receiveTimeoutMs_ = -1; // the socket's receive timeout as last set
    WallClock clock_;
};

} // namespace

std::unique_ptr<Transport> MakeTcpTransport(const QString &host, uint16_t port) {
    return std::make_unique<SocketTransport>(host, port, false);
}

std::unique_ptr<Transport> MakeUdpTransport(const QString &host, uint16_t port) {
    return std::make_unique<SocketTransport>(host, port, true);
}

} // namespace fbhost
