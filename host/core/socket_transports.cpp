// TCP and UDP links on plain sockets. The exchange loop is strictly one
// request, one reply, so each step is the fewest system calls that do it:
// one non-blocking read to drop stale input, one send, then poll and read
// until the reply is complete.
#include "host/core/transport.h"

#include <QThread>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace fbhost {
namespace {

constexpr int kConnectTimeoutMs = 3000;
constexpr int kWriteTimeoutMs = 3000;
constexpr int kReadChunk = 4096;

int Remaining(double deadline, const WallClock &clock) {
    return std::max(0, static_cast<int>(std::ceil(deadline - clock.NowMs())));
}

// Waits up to timeoutMs for `events` on fd; the poll result (0 on timeout).
int Wait(int fd, short events, int timeoutMs, short *revents = nullptr) {
    pollfd p{fd, events, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (revents) *revents = p.revents;
    return r;
}

// A connection that a router dropped silently is noticed: an idle one by
// keepalive probes (after 30 s idle, 3 probes 10 s apart), a busy one when
// a request stays unacknowledged for 10 s. Either way the socket fails,
// and the exchange loop reopens the link.
void KeepAlive(int fd) {
    const int one = 1, idle = 30, interval = 10, probes = 3;
    const unsigned unacked = 10000;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked, sizeof unacked);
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
        for (addrinfo *a = list; a && fd_ < 0; a = a->ai_next) {
            const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) {
                why = QString::fromUtf8(std::strerror(errno));
                continue;
            }
            if (ConnectWithin(fd, a->ai_addr, a->ai_addrlen, &why)) {
                fd_ = fd;
            } else {
                ::close(fd);
            }
        }
        ::freeaddrinfo(list);
        if (fd_ < 0) {
            *error = QString("cannot %1 %2:%3: %4")
                         .arg(datagram_ ? "reach" : "connect to")
                         .arg(host_)
                         .arg(port_)
                         .arg(why);
            return false;
        }
        if (!datagram_) {
            const int one = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            KeepAlive(fd_);
        }
        return true;
    }

    void Close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        receiveTimeoutMs_ = -1;
    }

    bool IsOpen() const override { return fd_ >= 0; }

    int Discard() override {
        if (fd_ < 0) return 0;
        int dropped = 0;
        char buf[kReadChunk];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                dropped += static_cast<int>(n);
                continue;
            }
            if (n == 0 && !datagram_)
                Lost(); // the peer closed the connection
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                Lost();
            return dropped;
        }
    }

    bool Send(const QByteArray &bytes) override {
        const char *p = bytes.constData();
        qsizetype left = bytes.size();
        while (left > 0) {
            if (fd_ < 0) return false;
            const ssize_t n = ::send(fd_, p, static_cast<size_t>(left), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                p += n;
                left -= n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Wait(fd_, POLLOUT, kWriteTimeoutMs) > 0)
                continue;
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
            if (fd_ < 0) return CollectResult::LinkLost;
            const int left = Remaining(deadline, clock_);
            if (left <= 0) return CollectResult::Timeout;
            // A blocking read bounded by the socket's receive timeout: one
            // system call per piece of the reply. The timeout is set again
            // only when it would wait noticeably too long.
            SetReceiveTimeout(left);
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                buffer->append(buf, static_cast<int>(n));
            } else if (n == 0 && !datagram_) {
                Lost();
                return complete(*buffer) ? CollectResult::Complete : CollectResult::LinkLost;
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                Lost(); // e.g. a refused datagram: nothing listens at the port
                return complete(*buffer) ? CollectResult::Complete : CollectResult::LinkLost;
            }
        }
    }

    double NowMs() override { return clock_.NowMs(); }
    void Pause(int ms) override { QThread::msleep(static_cast<unsigned long>(std::max(0, ms))); }

private:
    bool ConnectWithin(int fd, const sockaddr *addr, socklen_t len, QString *why) {
        const int flags = ::fcntl(fd, F_GETFL, 0);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int rc = ::connect(fd, addr, len);
        if (rc < 0 && errno == EINPROGRESS) {
            short revents = 0;
            if (Wait(fd, POLLOUT, kConnectTimeoutMs, &revents) <= 0) {
                *why = "timed out";
                return false;
            }
            int err = 0;
            socklen_t errLen = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
            if (err != 0) {
                errno = err;
                rc = -1;
            } else {
                rc = 0;
            }
        }
        if (rc < 0) {
            *why = QString::fromUtf8(std::strerror(errno));
            return false;
        }
        ::fcntl(fd, F_SETFL, flags); // blocking again: reads wait in the kernel, bounded by SO_RCVTIMEO
        return true;
    }

    void SetReceiveTimeout(int ms) {
        if (ms <= receiveTimeoutMs_ && ms + 2 >= receiveTimeoutMs_) return;
        timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        receiveTimeoutMs_ = ms;
    }

    void Lost() { Close(); }

    QString host_;
    uint16_t port_;
    bool datagram_;
    int fd_ = -1;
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
