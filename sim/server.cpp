// Transports: TCP, UDP and a pseudo-terminal standing in for a serial port.
// One thread per server runs a wait loop (epoll; WSAPoll on Windows, which
// has no pseudo-terminals); replies wait in a queue when a fault delays
// them or sends them one byte at a time: one queue per TCP connection, and
// per peer address over UDP. With a line set, a stream (the pty, a TCP
// connection standing for a serial-to-Ethernet converter) carries its bytes
// at the line's pace (sim/line.h), woken by a timer with a resolution finer
// than a character (on Windows by the wait's timeout, to the millisecond).
#include "fbsim.h"
#include "line.h"

#include "platform/sockets.h"

#include <QHostAddress>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <thread>
#ifndef _WIN32
#include <pty.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <termios.h>
#endif

namespace fbsim {

namespace {

using fbplatform::kNoSocket;
using fbplatform::SocketError;
using fbplatform::SocketHandle;

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The line's clock: the same steady clock in fractions of a ms.
double LineNowMs() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 1e6;
}

bool SetNonBlocking(SocketHandle fd) {
    return fbplatform::SetNonBlocking(fd, true);
}

QString Errno(const char *what) {
    return QStringLiteral("%1: %2").arg(
        QLatin1String(what), QString::fromLocal8Bit(fbplatform::SocketErrorText(SocketError()).c_str()));
}

// A stream's bytes: a TCP connection's, or the pty master's (a descriptor,
// not a socket).
fbplatform::SocketSize StreamRead(SocketHandle fd, bool socket, char *buffer, size_t n) {
#ifdef _WIN32
    (void)socket;
    return fbplatform::ReceiveBytes(fd, buffer, n);
#else
    return socket ? fbplatform::ReceiveBytes(fd, buffer, n) : ::read(fd, buffer, n);
#endif
}

fbplatform::SocketSize StreamWrite(SocketHandle fd, bool socket, const char *bytes, size_t n) {
#ifdef _WIN32
    (void)socket;
    return fbplatform::SendBytes(fd, bytes, n);
#else
    return socket ? fbplatform::SendBytes(fd, bytes, n) : ::write(fd, bytes, n);
#endif
}

bool TryAgain(int error) {
    return fbplatform::WouldBlock(error) || fbplatform::Interrupted(error);
}

// One reply on its way out.
struct Outgoing {
    QByteArray bytes;
    int64_t due = 0; // when the next byte may go
    bool byteByByte = false;
    int gapMs = 0;
    sockaddr_storage peer{}; // UDP only
    socklen_t peerLength = 0;
};

// A stream peer: a TCP connection or the pty master.
struct Stream {
    SocketHandle fd = kNoSocket;
    FrameSplitter splitter;
    std::deque<Outgoing> out;
    Response reply;                  // the reply being sent, kept for its buffer
    bool ready = false;              // input (or a hang-up) reported by this round's wait
    std::unique_ptr<LineModel> line; // with a line: the pace of its bytes
    QByteArray lineOut;              // due on the line, not yet taken by the peer
};

// The replies on their way to one UDP peer address: a reply held back for
// one peer never holds back another's.
struct DatagramPeer {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::deque<Outgoing> out;
};

// The same address and port (what recvfrom reports for one peer socket).
bool SamePeer(const sockaddr_storage &a, socklen_t aLength, const sockaddr_storage &b, socklen_t bLength) {
    if (aLength != bLength || a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto &x = reinterpret_cast<const sockaddr_in &>(a);
        const auto &y = reinterpret_cast<const sockaddr_in &>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const auto &x = reinterpret_cast<const sockaddr_in6 &>(a);
        const auto &y = reinterpret_cast<const sockaddr_in6 &>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return std::memcmp(&a, &b, aLength) == 0;
}

} // namespace

struct Server::Impl {
    Simulator &sim;
    Kind kind;
    QString address;
    uint16_t port;

    SocketHandle mainFd = kNoSocket; // listening socket, UDP socket or pty master
    SocketHandle ptySlave = kNoSocket;
    SocketHandle wake = kNoSocket; // raised by Stop() to end the wait
    int timer = -1;                // Linux: a timerfd waking the loop when a line's next byte is due
    LineSettings line;
    QString ptyPath;
    std::thread thread;
    std::atomic<bool> stopping{false};
    bool running = false;

    std::vector<std::unique_ptr<Stream>> streams;
    // Peers with replies still to send; a peer leaves once its queue is empty.
    std::deque<DatagramPeer> datagramPeers;

    Impl(Simulator &s, Kind k, const QString &a, uint16_t p) : sim(s), kind(k), address(a), port(p) {}

    bool Open(QString *error);
    void Loop();
    void Queue(std::deque<Outgoing> &queue, Response r, const sockaddr_storage *peer, socklen_t peerLength);
    // Sends what is due; false when the peer is gone.
    bool Flush(SocketHandle fd, std::deque<Outgoing> &queue, bool datagram);
    std::deque<Outgoing> &DatagramQueue(const sockaddr_storage &peer, socklen_t length);
    void CloseAll();
    // Moves a paced stream's bytes whose time has come: host bytes to the
    // stations (their replies onto the line), line bytes to the host.
    // False when the peer is gone.
    bool Pace(Stream &s);
    void NewStream(SocketHandle fd);
    // When a paced line's next byte is due (LineNowMs), -1 for none.
    double LineDue() const;
};

void Server::Impl::NewStream(SocketHandle fd) {
    streams.emplace_back(new Stream);
    streams.back()->fd = fd;
    if (line.baud > 0) {
        LineSettings l = line;
        l.seed = line.seed + streams.size();
        streams.back()->line.reset(new LineModel(l));
    }
}

bool Server::Impl::Pace(Stream &s) {
    LineModel &model = *s.line;
    const double now = LineNowMs();
    char byte;
    double at;
    while (model.NextReceived(now, &byte, &at)) {
        s.splitter.Split(&byte, 1, [&](const char *frame, int size) {
            sim.Handle(frame, size, s.reply);
            model.Reply(s.reply.bytes, at, s.reply.delayMs, s.reply.byteByByte ? s.reply.byteGapMs : 0);
        });
    }
    model.TakeDue(now, &s.lineOut);
    if (s.lineOut.isEmpty()) return true;
    const fbplatform::SocketSize sent =
        StreamWrite(s.fd, kind == Kind::Tcp, s.lineOut.constData(), size_t(s.lineOut.size()));
    if (sent < 0) return TryAgain(SocketError());
    s.lineOut.remove(0, int(sent));
    return true;
}

std::deque<Outgoing> &Server::Impl::DatagramQueue(const sockaddr_storage &peer, socklen_t length) {
    for (DatagramPeer &p : datagramPeers)
        if (SamePeer(p.address, p.length, peer, length)) return p.out;
    datagramPeers.emplace_back();
    datagramPeers.back().address = peer;
    datagramPeers.back().length = length;
    return datagramPeers.back().out;
}

static bool MakeAddress(const QString &text, uint16_t port, sockaddr_storage &sa, socklen_t &len) {
    QHostAddress host;
    if (text.isEmpty() || text == QLatin1String("localhost"))
        host = QHostAddress(QHostAddress::LocalHost);
    else if (text == QLatin1String("*"))
        host = QHostAddress(QHostAddress::AnyIPv4);
    else if (!host.setAddress(text))
        return false;
    std::memset(&sa, 0, sizeof sa);
    if (host.protocol() == QAbstractSocket::IPv6Protocol) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&sa);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        const Q_IPV6ADDR a = host.toIPv6Address();
        std::memcpy(&s6->sin6_addr, &a, sizeof a);
        len = sizeof *s6;
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&sa);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        s4->sin_addr.s_addr = htonl(host.toIPv4Address());
        len = sizeof *s4;
    }
    return true;
}

bool Server::Impl::Open(QString *error) {
    auto fail = [&](const QString &why) {
        if (error) *error = why;
        CloseAll();
        return false;
    };
    if (!fbplatform::StartSockets()) return fail(QStringLiteral("cannot start Windows sockets"));
    wake = fbplatform::OpenWake();
    if (wake == kNoSocket) return fail(Errno("wake"));
#ifndef _WIN32
    if (line.baud > 0 && kind != Kind::Udp) {
        timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (timer < 0) return fail(Errno("timerfd_create"));
    }
#endif

    if (kind == Kind::Pty) {
#ifdef _WIN32
        return fail(
            QStringLiteral("no pseudo-terminal on Windows: serve --tcp or --udp, or run fbsim --pty on "
                           "Linux"));
#else
        int master = -1, slave = -1;
        char name[256] = {0};
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return fail(Errno("openpty"));
        mainFd = master;
        ptySlave = slave; // kept open so that the master never sees a hang-up between clients
        // Raw bytes both ways: no echo (which would feed the replies back to
        // the simulator), no line editing, no CR/LF translation.
        termios tio;
        if (tcgetattr(slave, &tio) == 0) {
            cfmakeraw(&tio);
            cfsetispeed(&tio, B9600);
            cfsetospeed(&tio, B9600);
            tcsetattr(slave, TCSANOW, &tio);
        }
        SetNonBlocking(master);
        ptyPath = QString::fromLocal8Bit(name);
        return true;
#endif
    }

    sockaddr_storage sa;
    socklen_t len = 0;
    if (!MakeAddress(address, port, sa, len)) return fail(QStringLiteral("bad address \"%1\"").arg(address));
    const SocketHandle fd = socket(sa.ss_family, kind == Kind::Tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd == kNoSocket) return fail(Errno("socket"));
    mainFd = fd;
    fbplatform::SetListenAddressReuse(fd);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0)
        return fail(Errno("bind") + QStringLiteral(" (%1 port %2)").arg(address).arg(port));
    if (kind == Kind::Tcp && listen(fd, 16) != 0) return fail(Errno("listen"));
    SetNonBlocking(fd);
    sockaddr_storage bound;
    socklen_t blen = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &blen) == 0)
        port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    return true;
}

void Server::Impl::Queue(std::deque<Outgoing> &queue, Response r, const sockaddr_storage *peer,
                         socklen_t peerLength) {
    if (r.bytes.isEmpty()) return;
    queue.emplace_back();
    Outgoing &o = queue.back();
    o.bytes = std::move(r.bytes);
    // Replies leave in order: a delayed reply holds back the ones after it.
    // One without a delay is due as soon as the one before it (0: at once),
    // which needs no clock.
    const int64_t earliest = queue.size() > 1 ? queue[queue.size() - 2].due : 0;
    o.due = r.delayMs > 0 ? std::max(NowMs() + r.delayMs, earliest) : earliest;
    o.byteByByte = r.byteByByte;
    o.gapMs = r.byteGapMs;
    if (peer) {
        o.peer = *peer;
        o.peerLength = peerLength;
    }
}

bool Server::Impl::Flush(SocketHandle fd, std::deque<Outgoing> &queue, bool datagram) {
    // A due time of 0 or less is always past: no clock read for it.
    while (!queue.empty() && (queue.front().due <= 0 || queue.front().due <= NowMs())) {
        Outgoing &o = queue.front();
        const int n = o.byteByByte ? 1 : o.bytes.size();
        fbplatform::SocketSize sent;
        if (datagram)
            sent = sendto(fd, o.bytes.constData(), n, 0, reinterpret_cast<sockaddr *>(&o.peer), o.peerLength);
        else
            sent = StreamWrite(fd, kind == Kind::Tcp, o.bytes.constData(), size_t(n));
        if (sent < 0) {
            if (TryAgain(SocketError())) {
                o.due = NowMs() + 1;
                return true;
            }
            if (datagram) {
                queue.pop_front();
                continue;
            }
            return false;
        }
        if (sent >= o.bytes.size()) {
            queue.pop_front();
            continue;
        }
        o.bytes.remove(0, int(sent));
        if (o.bytes.isEmpty()) {
            queue.pop_front();
        } else if (o.byteByByte) {
            o.due = NowMs() + o.gapMs;
        }
    }
    return true;
}

void Server::Impl::Loop() {
    if (kind == Kind::Pty) NewStream(mainFd);
        // The wait watches the wake, the main socket (the pty's master as
        // its one stream) and the streams. They stay registered between rounds,
        // so a round costs one wait however many are watched; a closed stream
        // leaves the set with its descriptor. WSAPoll keeps no set: the list is
        // made anew each round.
#ifdef _WIN32
    std::vector<WSAPOLLFD> polled;
    auto watch = [](SocketHandle, void *) {};
#else
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return;
    auto watch = [&](int fd, void *tag) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = tag;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    };
    watch(wake, &wake);
    if (timer >= 0) watch(timer, &timer);
    if (kind != Kind::Pty) watch(mainFd, &mainFd);
    for (const auto &s : streams)
        watch(s->fd, s.get());
    constexpr int MaxEvents = 64;
    epoll_event events[MaxEvents];
#endif
    char buffer[4096];
    Response datagram; // the reply to a datagram being built
    while (!stopping.load()) {
        // Sleep until input arrives or the next queued reply is due.
        int64_t next = -1;
        for (const auto &s : streams)
            if (!s->out.empty()) next = next < 0 ? s->out.front().due : std::min(next, s->out.front().due);
        for (const DatagramPeer &p : datagramPeers)
            if (!p.out.empty()) next = next < 0 ? p.out.front().due : std::min(next, p.out.front().due);
        int timeout = next < 0 ? -1 : int(std::max<int64_t>(0, next - NowMs()));
#ifdef _WIN32
        // A paced line bounds the wait to its next byte's millisecond.
        if (const double due = LineDue(); due >= 0) {
            const int ms = int(std::max(0.0, std::ceil(due - LineNowMs())));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
#else
        if (timer >= 0) {
            // A paced line wakes the loop at its next byte's time, to the
            // microsecond; a time already past wakes it at once.
            const double due = LineDue();
            itimerspec wake{};
            if (due >= 0) {
                const double ns = std::max(due * 1e6, 1.0);
                wake.it_value.tv_sec = time_t(ns / 1e9);
                wake.it_value.tv_nsec = long(ns - double(wake.it_value.tv_sec) * 1e9);
                if (wake.it_value.tv_sec == 0 && wake.it_value.tv_nsec == 0) wake.it_value.tv_nsec = 1;
            }
            timerfd_settime(timer, TFD_TIMER_ABSTIME, &wake, nullptr);
        }
#endif

        bool mainReady = false;
#ifdef _WIN32
        polled.clear();
        polled.push_back({wake, POLLIN, 0});
        polled.push_back({mainFd, POLLIN, 0});
        for (const auto &s : streams)
            polled.push_back({s->fd, POLLIN, 0});
        const int ready = WSAPoll(polled.data(), ULONG(polled.size()), timeout);
        if (ready < 0) break;
        if (stopping.load()) break;
        mainReady = polled[1].revents != 0;
        for (size_t i = 0; i < streams.size(); ++i)
            streams[i]->ready = polled[i + 2].revents != 0;
#else
        const int ready = epoll_wait(ep, events, MaxEvents, timeout);
        if (ready < 0 && errno != EINTR) break;
        if (stopping.load()) break;
        for (int i = 0; i < ready; ++i) {
            void *tag = events[i].data.ptr;
            if (tag == &mainFd)
                mainReady = true;
            else if (tag == &timer) {
                uint64_t expirations;
                if (read(timer, &expirations, sizeof expirations) < 0) {
                    // Nothing to take: the timer was re-armed before the read.
                }
            } else if (tag != &wake)
                static_cast<Stream *>(tag)->ready = true;
        }
#endif

        if (kind == Kind::Tcp) {
            if (mainReady) {
                const SocketHandle c = accept(mainFd, nullptr, nullptr);
                if (c != kNoSocket) {
                    SetNonBlocking(c);
                    fbplatform::SetIntOption(c, IPPROTO_TCP, TCP_NODELAY, 1);
                    NewStream(c);
                    watch(c, streams.back().get());
                }
            }
        } else if (kind == Kind::Udp) {
            if (mainReady) {
                sockaddr_storage peer;
                socklen_t plen = sizeof peer;
                const fbplatform::SocketSize n =
                    recvfrom(mainFd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&peer), &plen);
                if (n > 0) {
                    // One datagram carries whole requests; a piece of a frame
                    // does not wait for the next datagram. A datagram cannot
                    // be cut: byte-by-byte sends the whole reply in one.
                    std::deque<Outgoing> &queue = DatagramQueue(peer, plen);
                    FrameSplitter splitter;
                    splitter.Split(buffer, int(n), [&](const char *frame, int size) {
                        sim.Handle(frame, size, datagram);
                        datagram.byteByByte = false;
                        Queue(queue, std::move(datagram), &peer, plen);
                    });
                }
            }
        }

        // Input on the streams (those the wait reported: new connections wait a turn).
        for (const auto &stream : streams) {
            Stream &s = *stream;
            if (!s.ready) continue;
            s.ready = false;
            if (s.fd == kNoSocket) continue;
            const fbplatform::SocketSize n = StreamRead(s.fd, kind == Kind::Tcp, buffer, sizeof buffer);
            const int readError = n < 0 ? SocketError() : 0;
            if (n > 0 && s.line) {
                s.line->Arrive(buffer, int(n), LineNowMs());
            } else if (n > 0) {
                s.splitter.Split(buffer, int(n), [&](const char *frame, int size) {
                    Response &r = s.reply;
                    sim.Handle(frame, size, r);
                    // Nothing waiting before it and no fault on it: out at
                    // once, in one call; only what does not go stays queued.
                    if (s.out.empty() && r.delayMs <= 0 && !r.byteByByte && !r.bytes.isEmpty()) {
                        const fbplatform::SocketSize sent =
                            StreamWrite(s.fd, kind == Kind::Tcp, r.bytes.constData(), size_t(r.bytes.size()));
                        if (sent == r.bytes.size()) return;
                        if (sent > 0) r.bytes.remove(0, int(sent));
                    }
                    Queue(s.out, std::move(r), nullptr, 0);
                });
            } else if (kind == Kind::Tcp && (n == 0 || !TryAgain(readError))) {
                fbplatform::CloseSocket(s.fd);
                s.fd = kNoSocket;
            }
        }

        for (auto &s : streams)
            if (s->fd != kNoSocket && s->line && !Pace(*s) && kind == Kind::Tcp) {
                fbplatform::CloseSocket(s->fd);
                s->fd = kNoSocket;
            }
        for (auto &s : streams)
            if (s->fd != kNoSocket && !s->line && !Flush(s->fd, s->out, false) && kind == Kind::Tcp) {
                fbplatform::CloseSocket(s->fd);
                s->fd = kNoSocket;
            }
        if (kind == Kind::Udp) {
            for (DatagramPeer &p : datagramPeers)
                Flush(mainFd, p.out, true);
            datagramPeers.erase(std::remove_if(datagramPeers.begin(), datagramPeers.end(),
                                               [](const DatagramPeer &p) { return p.out.empty(); }),
                                datagramPeers.end());
        }
        if (kind == Kind::Tcp)
            streams.erase(std::remove_if(streams.begin(), streams.end(),
                                         [](const auto &s) { return s->fd == kNoSocket; }),
                          streams.end());
    }
#ifndef _WIN32
    close(ep);
#endif
}

double Server::Impl::LineDue() const {
    double due = -1;
    for (const auto &s : streams)
        if (s->line) {
            // Bytes the peer did not take are tried again in 1 ms.
            double d = s->line->NextDueMs();
            if (!s->lineOut.isEmpty()) d = d < 0 ? LineNowMs() + 1.0 : std::min(d, LineNowMs() + 1.0);
            if (d >= 0) due = due < 0 ? d : std::min(due, d);
        }
    return due;
}

void Server::Impl::CloseAll() {
    for (auto &s : streams)
        if (s->fd != kNoSocket && s->fd != mainFd) fbplatform::CloseSocket(s->fd);
    streams.clear();
    for (SocketHandle *fd : {&mainFd, &ptySlave, &wake}) {
        if (*fd != kNoSocket) fbplatform::CloseSocket(*fd);
        *fd = kNoSocket;
    }
#ifndef _WIN32
    if (timer >= 0) close(timer);
#endif
    timer = -1;
}

Server::Server(Simulator &sim, Kind kind, const QString &address, uint16_t port)
    : impl(new Impl(sim, kind, address, port)) {}

Server::~Server() {
    Stop();
}

bool Server::Start(QString *error) {
    if (impl->running) return true;
    if (!impl->Open(error)) return false;
    impl->stopping = false;
    impl->thread = std::thread([this] { impl->Loop(); });
    impl->running = true;
    return true;
}

void Server::Stop() {
    if (!impl->running) return;
    impl->stopping = true;
    fbplatform::RaiseWake(impl->wake);
    impl->thread.join();
    impl->CloseAll();
    impl->running = false;
}

void Server::SetLine(const LineSettings &line) {
    impl->line = line;
}

uint16_t Server::Port() const {
    return impl->port;
}

QString Server::PtyPath() const {
    return impl->ptyPath;
}

} // namespace fbsim
