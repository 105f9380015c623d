#include "host/gate/modbus_server.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <modbus/modbus.h>

namespace fbgate {
namespace {

constexpr int kHeaderLength = 7; // MBAP: transaction, protocol, length, unit
constexpr int kMaxReadBits = 2000;
constexpr int kMaxReadRegisters = 125;
constexpr int kMaxWriteBits = 1968;
constexpr int kMaxWriteRegisters = 123;

int Word(const uint8_t *p) {
    return (p[0] << 8) | p[1];
}

// Keepalive on a client connection: a peer that vanished without closing
// (a router that dropped an idle connection) is noticed within about a
// minute and its thread ends.
void KeepAlive(int fd) {
    const int one = 1, idle = 30, interval = 10, probes = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

QString Peer(const sockaddr_storage &addr) {
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr *>(&addr), sizeof addr, host, sizeof host, port,
                      sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return QString("%1:%2").arg(host, port);
}

// libmodbus reads a request of a function it does not know only up to
// the function code. The rest, as the header's length field gives it, is
// read here, so that such a request gets exception 01 like any other
// instead of being taken for a malformed frame.
int RestOfUnknownFunction(int fd, uint8_t *req, int length) {
    if (length != kHeaderLength + 1) return length;
    const int function = req[kHeaderLength];
    if (function <= 6 || function == 15 || function == 16 || function == 22 || function == 23) return length;
    const int want = 6 + Word(req + 4);
    if (want <= length || want > MODBUS_TCP_MAX_ADU_LENGTH) return length;
    while (length < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) break;
        const ssize_t n = ::recv(fd, req + length, static_cast<size_t>(want - length), 0);
        if (n <= 0) break;
        length += static_cast<int>(n);
    }
    return length;
}

struct MappingDeleter {
    void operator()(modbus_mapping_t *m) const { modbus_mapping_free(m); }
};

} // namespace

int ExceptionFor(Outcome outcome) {
    switch (outcome) {
    case Outcome::Ok:
        return 0;
    case Outcome::Refused:
        return ExceptionDeviceFailure;
    case Outcome::Invalid:
        return ExceptionIllegalAddress;
    case Outcome::Abandoned:
    case Outcome::LinkDown:
    case Outcome::TimedOut:
    case Outcome::Stopped:
        break;
    }
    return ExceptionGatewayTarget;
}

struct ModbusServer::Client {
    int fd = -1;
    ModbusClientStats stats;
    std::thread thread;
    bool done = false;
};

ModbusServer::ModbusServer(Gateway &gateway, const Mapping &mapping, const ModbusSettings &settings)
    : gateway_(gateway), mapping_(mapping), settings_(settings) {}

ModbusServer::~ModbusServer() {
    Stop();
}

bool ModbusServer::Start(QString *error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *list = nullptr;
    const QByteArray host = settings_.host.toUtf8();
    const QByteArray service = QByteArray::number(settings_.port);
    const int rc =
        ::getaddrinfo(host.isEmpty() ? nullptr : host.constData(), service.constData(), &hints, &list);
    if (rc != 0) {
        *error = QString("cannot resolve %1: %2").arg(settings_.host, QString::fromUtf8(gai_strerror(rc)));
        return false;
    }
    QString why = "no address";
    for (addrinfo *a = list; a && listenFd_ < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 16) == 0) {
            listenFd_ = fd;
        } else {
            why = QString::fromUtf8(std::strerror(errno));
            ::close(fd);
        }
    }
    ::freeaddrinfo(list);
    if (listenFd_ < 0) {
        *error = QString("cannot listen on %1:%2: %3").arg(settings_.host).arg(settings_.port).arg(why);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    acceptThread_ = std::thread([this] { Accept(); });
    return true;
}

void ModbusServer::Stop() {
    if (stopFd_ < 0) return;
    const uint64_t one = 1;
    if (::write(stopFd_, &one, sizeof one) < 0) { /* the threads also end on their sockets' shutdown */
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard<std::mutex> lock(clientsLock_);
        for (Client &c : clients_)
            if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
    }
    for (Client &c : clients_)
        if (c.thread.joinable()) c.thread.join();
    clients_.clear();
    ::close(listenFd_);
    ::close(stopFd_);
    listenFd_ = stopFd_ = -1;
}

QList<ModbusClientStats> ModbusServer::Clients() const {
    std::lock_guard<std::mutex> lock(clientsLock_);
    QList<ModbusClientStats> out;
    for (const Client &c : clients_)
        out.append(c.stats);
    return out;
}

void ModbusServer::Accept() {
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(clientsLock_);
        // Threads of clients that left are joined here, so they do not pile up.
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (it->done) {
                it->thread.join();
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
        const QString peer = Peer(addr);
        if (static_cast<int>(clients_.size()) >= settings_.maxClients) {
            if (notice_)
                notice_(
                    QString("modbus client %1 refused: %2 clients already").arg(peer).arg(clients_.size()));
            ::close(fd);
            continue;
        }
        KeepAlive(fd);
        clients_.emplace_back();
        Client *c = &clients_.back();
        c->fd = fd;
        c->stats.peer = peer;
        if (notice_) notice_(QString("modbus client %1 connected").arg(peer));
        c->thread = std::thread([this, c] { Serve(c); });
    }
}

void ModbusServer::Serve(Client *client) {
    modbus_t *ctx = modbus_new_tcp(nullptr, 0);
    QString why = "closed";
    if (ctx) {
        modbus_set_socket(ctx, client->fd);
        uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            pollfd p[2] = {{client->fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (p[1].revents) {
                why = "gateway stopping";
                break;
            }
            int rc = modbus_receive(ctx, req);
            if (rc < 0) {
                why = errno == ECONNRESET ? "closed" : QString("bad frame (%1)").arg(modbus_strerror(errno));
                break;
            }
            if (rc == 0) continue;
            rc = RestOfUnknownFunction(client->fd, req, rc);
            QString what;
            const int result = Answer(req, rc, ctx, &what);
            {
                std::lock_guard<std::mutex> lock(clientsLock_);
                ++client->stats.requests;
                if (result != 0) ++client->stats.exceptions;
            }
            ++requests_;
            if (result != 0) ++exceptions_;
            if (rc > kHeaderLength) {
                const int fc = req[kHeaderLength] & 0x7F;
                ++byFunction_[static_cast<size_t>(fc)];
                if (result != 0) ++exceptionsByFunction_[static_cast<size_t>(fc)];
            }
            if (verbose_ && notice_) notice_(QString("modbus %1 %2").arg(client->stats.peer, what));
            if (result < 0) {
                why = what;
                break;
            }
        }
        modbus_free(ctx);
    }
    ::close(client->fd);
    if (notice_) notice_(QString("modbus client %1 disconnected: %2").arg(client->stats.peer, why));
    std::lock_guard<std::mutex> lock(clientsLock_);
    client->stats.open = false;
    client->done = true;
}

int ModbusServer::Station(int unit) const {
    if (!settings_.units.isEmpty()) return settings_.units.value(unit, 0);
    return unit >= 1 && unit <= 254 && gateway_.Serves(unit) ? unit : 0;
}

int ModbusServer::Answer(const uint8_t *req, int length, void *context, QString *what) {
    modbus_t *ctx = static_cast<modbus_t *>(context);
    // A frame whose header does not match what came is not Modbus TCP:
    // the connection goes, since where the next request starts is unknown.
    if (length < kHeaderLength + 1 || Word(req + 2) != 0 || Word(req + 4) != length - 6) {
        *what = "malformed frame: header does not match its length";
        return -1;
    }
    const int unit = req[6];
    const int function = req[7];
    const int address = length >= 10 ? Word(req + 8) : 0;
    const int field = length >= 12 ? Word(req + 10) : 0;
    *what = QString("unit %1 function %2 address %3").arg(unit).arg(function).arg(address);
    const auto exception = [&](int code, const QString &why) {
        *what += QString(": exception %1 (%2)").arg(code, 2, 16, QChar('0')).arg(why);
        modbus_reply_exception(ctx, req, static_cast<unsigned>(code));
        return code;
    };

    const bool bits = function == 1 || function == 2 || function == 5 || function == 15;
    const bool read = function >= 1 && function <= 4;
    int quantity = 0, expectLength = 0;
    switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
        quantity = field;
        expectLength = 12;
        if (quantity < 1 || quantity > (bits ? kMaxReadBits : kMaxReadRegisters))
            return exception(ExceptionIllegalValue, QString("quantity %1").arg(quantity));
        break;
    case 5:
    case 6:
        quantity = 1;
        expectLength = 12;
        if (function == 5 && field != 0xFF00 && field != 0)
            return exception(ExceptionIllegalValue, QString("coil value 0x%1").arg(field, 4, 16, QChar('0')));
        break;
    case 15:
    case 16: {
        quantity = field;
        const int bytes = length >= 13 ? req[12] : -1;
        expectLength = 13 + bytes;
        const int limit = function == 15 ? kMaxWriteBits : kMaxWriteRegisters;
        const int need = function == 15 ? (quantity + 7) / 8 : 2 * quantity;
        if (quantity < 1 || quantity > limit || bytes != need)
            return exception(ExceptionIllegalValue,
                             QString("quantity %1 with %2 bytes").arg(quantity).arg(bytes));
        break;
    }
    default:
        return exception(ExceptionIllegalFunction, "function not served");
    }
    if (length != expectLength) {
        *what += ": malformed frame: wrong length for the function";
        return -1;
    }
    *what += QString(" quantity %1").arg(quantity);
    if (address + quantity > 65536) return exception(ExceptionIllegalAddress, "past address 65535");

    const int station = Station(unit);
    if (station == 0) return exception(ExceptionGatewayPath, QString("no station behind unit %1").arg(unit));

    QVector<Segment> segments;
    const Space space = bits ? Space::Bits : Space::Registers;
    if (!mapping_.Resolve(space, address, quantity, &segments))
        return exception(ExceptionIllegalAddress, "outside the mapping");

    // The request's values, one per wire unit.
    std::vector<uint16_t> units(static_cast<size_t>(quantity), 0);
    if (!read) {
        for (int i = 0; i < quantity; ++i) {
            uint16_t v = 0;
            if (function == 5)
                v = field == 0xFF00 ? 1 : 0;
            else if (function == 6)
                v = static_cast<uint16_t>(field);
            else if (function == 15)
                v = (req[13 + i / 8] >> (i % 8)) & 1;
            else
                v = static_cast<uint16_t>(Word(req + 13 + 2 * i));
            units[static_cast<size_t>(i)] = v;
        }
    }

    int at = 0; // wire units done
    for (const Segment &s : segments) {
        const MapRange &r = s.range;
        Span span{station, r.area, s.FirstElement(), s.ElementCount()};
        const bool counters = r.area == AreaDRC;
        QString detail;
        Outcome o;
        if (read) {
            QVector<uint32_t> values;
            o = gateway_.Read(span, &values, &detail);
            if (o == Outcome::Ok) {
                for (int i = 0; i < s.count; ++i) {
                    const int u = s.offset + i;
                    uint32_t v = values.value(counters ? u / 2 - s.offset / 2 : i);
                    if (counters) v = u % 2 == 0 ? (v & 0xFFFF) : (v >> 16);
                    units[static_cast<size_t>(at + i)] = static_cast<uint16_t>(v);
                }
            }
        } else {
            if (!r.writable)
                return exception(ExceptionIllegalAddress,
                                 QString("%1 is read-only").arg(fbhost::AreaName(r.area)));
            // A 32-bit counter is written whole: both of its registers.
            if (counters && (s.offset % 2 != 0 || s.count % 2 != 0))
                return exception(ExceptionIllegalValue, "a DRC counter takes both of its registers");
            QVector<uint32_t> values;
            for (int i = 0; i < s.count; i += counters ? 2 : 1) {
                const size_t k = static_cast<size_t>(at + i);
                values.append(counters ? units[k] | (static_cast<uint32_t>(units[k + 1]) << 16) : units[k]);
            }
            o = gateway_.Write(span, values, &detail);
        }
        if (o != Outcome::Ok) {
            const QString why = detail.isEmpty() ? OutcomeText(o) : OutcomeText(o) + ": " + detail;
            return exception(ExceptionFor(o), why);
        }
        at += s.count;
    }

    // The normal reply, built by libmodbus from a table holding exactly
    // the addresses of the request.
    std::unique_ptr<modbus_mapping_t, MappingDeleter> table(modbus_mapping_new_start_address(
        static_cast<unsigned>(address), static_cast<unsigned>(quantity), static_cast<unsigned>(address),
        static_cast<unsigned>(quantity), static_cast<unsigned>(address), static_cast<unsigned>(quantity),
        static_cast<unsigned>(address), static_cast<unsigned>(quantity)));
    if (!table) return exception(ExceptionDeviceFailure, "out of memory");
    for (int i = 0; i < quantity; ++i) {
        const uint16_t v = units[static_cast<size_t>(i)];
        table->tab_bits[i] = table->tab_input_bits[i] = static_cast<uint8_t>(v ? 1 : 0);
        table->tab_registers[i] = table->tab_input_registers[i] = v;
    }
    modbus_reply(ctx, req, length, table.get());
    *what += ": ok";
    return 0;
}

} // namespace fbgate
