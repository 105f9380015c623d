#include "host/gate/modbus/modbus_server.h"

#include "host/core/thread_name.h"
#include "host/gate/modbus/modbus_diagnostics.h"
#include "protocol/areas.h"

#include "platform/sockets.h"

#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>
#include <list>
#include <memory>
#include <vector>

#include <modbus/modbus.h>

namespace fbgate {
namespace {

using fbplatform::SocketError;

// Descriptors are kept as int, as libmodbus keeps them (a Windows SOCKET
// fits: its invalid value becomes -1); the socket calls take them back.
fbplatform::SocketHandle Sock(int fd) {
    return static_cast<fbplatform::SocketHandle>(fd);
}

QString SocketErrorText(int error) {
    return QString::fromLocal8Bit(fbplatform::SocketErrorText(error).c_str());
}

// The outcomes' exceptions (core/vocabulary.h) are libmodbus's codes.
// Function 43, encapsulated interface transport (43/14: device
// identification), which libmodbus names no code for.
constexpr int kEncapsulatedInterface = 0x2B;

static_assert(static_cast<int>(ModbusException::IllegalFunction) == MODBUS_EXCEPTION_ILLEGAL_FUNCTION, "");
static_assert(static_cast<int>(ModbusException::IllegalAddress) == MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS, "");
static_assert(static_cast<int>(ModbusException::IllegalValue) == MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, "");
static_assert(static_cast<int>(ModbusException::DeviceFailure) == MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE,
              "");
static_assert(static_cast<int>(ModbusException::GatewayTarget) == MODBUS_EXCEPTION_GATEWAY_TARGET, "");

constexpr int kHeaderLength = 7; // MBAP: transaction, protocol, length, unit
constexpr int kMaxReadBits = MODBUS_MAX_READ_BITS;
constexpr int kMaxReadRegisters = MODBUS_MAX_READ_REGISTERS;
constexpr int kMaxWriteBits = MODBUS_MAX_WRITE_BITS;
constexpr int kMaxWriteRegisters = MODBUS_MAX_WRITE_REGISTERS;
// A frame's length as its header gives it: at most 6 + 65535 bytes.
constexpr int kMaxFrame = 6 + 65535;

int Word(const uint8_t *p) {
    return (p[0] << 8) | p[1];
}

// Keepalive on a client connection: a peer that vanished without closing
// (a router that dropped an idle connection) is noticed within about a
// minute and its thread ends.
void KeepAlive(int fd) {
    const int one = 1, idle = 30, interval = 10, probes = 3;
    fbplatform::SetKeepAlive(Sock(fd), idle, interval, probes);
    fbplatform::SetIntOption(Sock(fd), IPPROTO_TCP, TCP_NODELAY, one);
}

QString Peer(const sockaddr_storage &addr) {
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr *>(&addr), sizeof addr, host, sizeof host, port,
                      sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return QString("%1:%2").arg(host, port);
}

// The exception reply built here: libmodbus adds 0x80 to the function
// code, which for a code of 0x80 and above would make another function's
// reply.
void ReplyException(int fd, const uint8_t *req, int function, int code) {
    const uint8_t reply[9] = {req[0],
                              req[1],
                              0,
                              0,
                              0,
                              3,
                              req[6],
                              static_cast<uint8_t>(function | 0x80),
                              static_cast<uint8_t>(code)};
    if (fbplatform::SendBytes(Sock(fd), reinterpret_cast<const char *>(reply), sizeof reply) <
        0) { /* the next read notices a closed peer */
    }
}

struct MappingDeleter {
    void operator()(modbus_mapping_t *m) const { modbus_mapping_free(m); }
};

// The normal reply to a read or write of quantity units from address,
// built by libmodbus from a table holding exactly those addresses.
bool ReplyUnits(modbus_t *ctx, const uint8_t *req, int length, int address, int quantity,
                const std::vector<uint16_t> &units) {
    std::unique_ptr<modbus_mapping_t, MappingDeleter> table(modbus_mapping_new_start_address(
        static_cast<unsigned>(address), static_cast<unsigned>(quantity), static_cast<unsigned>(address),
        static_cast<unsigned>(quantity), static_cast<unsigned>(address), static_cast<unsigned>(quantity),
        static_cast<unsigned>(address), static_cast<unsigned>(quantity)));
    if (!table) return false;
    for (int i = 0; i < quantity; ++i) {
        const uint16_t v = units[static_cast<size_t>(i)];
        table->tab_bits[i] = table->tab_input_bits[i] = static_cast<uint8_t>(v ? 1 : 0);
        table->tab_registers[i] = table->tab_input_registers[i] = v;
    }
    modbus_reply(ctx, req, length, table.get());
    return true;
}

// Function 43/14, which libmodbus does not serve: the reply is built here
// and sent with the request's MBAP header.
void SendPdu(modbus_t *ctx, const uint8_t *req, const QByteArray &pdu) {
    QByteArray adu;
    adu.append(reinterpret_cast<const char *>(req), 4); // transaction id, protocol id
    const int length = pdu.size() + 1;
    adu.append(static_cast<char>(length >> 8));
    adu.append(static_cast<char>(length & 0xFF));
    adu.append(static_cast<char>(req[6])); // unit id
    adu.append(pdu);
    fbplatform::SendBytes(Sock(modbus_get_socket(ctx)), adu.constData(), static_cast<size_t>(adu.size()));
}

} // namespace

struct ModbusServer::Client {
    int fd = -1;
    ModbusClientStats stats;
    std::thread thread;
    bool done = false;
    std::atomic<bool> displaced{false};   // closed to make room for a new client
    std::atomic<int64_t> lastActiveMs{0}; // connected, or the last request answered
    std::atomic<bool> busy{false};        // a request is being answered
};

ModbusServer::ModbusServer(Gateway &gateway, const Mapping &mapping, const ModbusSettings &settings,
                           const Clock &clock)
    : gateway_(gateway), mapping_(mapping), settings_(settings), clock_(clock) {}

ModbusServer::~ModbusServer() {
    Stop();
}

bool ModbusServer::Start(QString *error) {
    if (!fbplatform::StartSockets()) {
        *error = "cannot start Windows sockets";
        return false;
    }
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
        const int fd = static_cast<int>(fbplatform::OpenSocket(a->ai_family, a->ai_socktype, a->ai_protocol));
        if (fd < 0) continue;
        fbplatform::SetListenAddressReuse(Sock(fd));
        if (::bind(Sock(fd), a->ai_addr, static_cast<socklen_t>(a->ai_addrlen)) == 0 &&
            ::listen(Sock(fd), 16) == 0) {
            listenFd_ = fd;
        } else {
            why = SocketErrorText(SocketError());
            fbplatform::CloseSocket(Sock(fd));
        }
    }
    ::freeaddrinfo(list);
    if (listenFd_ < 0) {
        *error = QString("cannot listen on %1:%2: %3").arg(settings_.host).arg(settings_.port).arg(why);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(Sock(listenFd_), reinterpret_cast<sockaddr *>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    stopFd_ = static_cast<int>(fbplatform::OpenWake());
    acceptThread_ = std::thread([this] {
        fbhost::NameThisThread("fbgate-mb");
        Accept();
    });
    return true;
}

void ModbusServer::Stop() {
    if (stopFd_ < 0) return;
    fbplatform::RaiseWake(Sock(stopFd_)); // the threads also end on their sockets' shutdown
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard<std::mutex> lock(clientsLock_);
        for (Client &c : clients_)
            if (!c.done) fbplatform::ShutdownSocket(Sock(c.fd));
    }
    for (Client &c : clients_)
        if (c.thread.joinable()) c.thread.join();
    clients_.clear();
    fbplatform::CloseSocket(Sock(listenFd_));
    fbplatform::CloseSocket(Sock(stopFd_));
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
        fbplatform::PollEntry p[2] = {{Sock(listenFd_), POLLIN, 0}, {Sock(stopFd_), POLLIN, 0}};
        if (fbplatform::PollSockets(p, 2, -1) < 0) {
            if (fbplatform::Interrupted(SocketError())) continue;
            return;
        }
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        const int fd = static_cast<int>(
            fbplatform::AcceptSocket(Sock(listenFd_), reinterpret_cast<sockaddr *>(&addr), &len));
        if (fd < 0) continue;
        // What happened is logged once the lock is let go.
        QStringList notes;
        Accepted(fd, Peer(addr), &notes);
        if (notice_)
            for (const QString &n : notes)
                notice_(n);
    }
}

// A new connection `fd` from `peer`: served on a thread of its own, after
// room is made for it, or refused. Under clientsLock_, which no I/O waits
// for; `notes` gets the log lines.
void ModbusServer::Accepted(int fd, const QString &peer, QStringList *notes) {
    std::list<Client> gone;
    {
        std::lock_guard<std::mutex> lock(clientsLock_);
        // Clients that left are taken out here, so they do not pile up;
        // their threads, at their end already, are joined below.
        for (auto it = clients_.begin(); it != clients_.end();) {
            const auto next = std::next(it);
            if (it->done) gone.splice(gone.end(), clients_, it);
            it = next;
        }
        Admit(fd, peer, notes);
    }
    for (Client &c : gone)
        c.thread.join();
}

void ModbusServer::Admit(int fd, const QString &peer, QStringList *notes) {
    int open = 0;
    Client *idlest = nullptr;
    const int64_t now = clock_.SteadyMs();
    for (Client &c : clients_) {
        if (c.done || c.displaced) continue;
        ++open;
        if (!c.busy.load() && (!idlest || c.lastActiveMs.load() < idlest->lastActiveMs.load())) idlest = &c;
    }
    if (open >= settings_.maxClients) {
        // Room for the newcomer: the connection idle longest goes, if
        // it has been idle a while; a SCADA that reconnects is served.
        const int64_t idleMs = idlest ? now - idlest->lastActiveMs.load() : 0;
        if (!idlest || idleMs < 1000LL * settings_.displaceIdleS) {
            notes->append(QString("modbus client %1 refused: %2 clients already").arg(peer).arg(open));
            fbplatform::CloseSocket(Sock(fd));
            return;
        }
        // Its thread has not closed the socket yet (done is set before
        // that, under this lock), so fd is still that client's.
        idlest->displaced = true;
        fbplatform::ShutdownSocket(Sock(idlest->fd));
        notes->append(QString("modbus client %1 displaced by %2 after %3 s idle")
                          .arg(idlest->stats.peer, peer)
                          .arg(idleMs / 1000));
    }
    KeepAlive(fd);
    clients_.emplace_back();
    Client *c = &clients_.back();
    c->fd = fd;
    c->stats.peer = peer;
    c->lastActiveMs.store(now);
    notes->append(QString("modbus client %1 connected").arg(peer));
    c->thread = std::thread([this, c] {
        fbhost::NameThisThread("fbgate-mbcli");
        Serve(c);
    });
}

// One Modbus TCP frame into req: its length, or 0 when the connection is
// to end (*why says why). The frame's length comes from its function
// (codes 1 to 6, 15 and 16) or else from the header; a header whose length
// does not match the function's ends the connection at once. The first
// byte may take up to the idle timeout, the whole frame the frame timeout.
int ModbusServer::ReadFrame(Client *client, uint8_t *req, QString *why) {
    const int idleMs = settings_.idleTimeoutS > 0 ? 1000 * settings_.idleTimeoutS : -1;
    // Idle since it connected or its last request was answered.
    const int64_t idleSince = client->lastActiveMs.load();
    int have = 0, need = kHeaderLength + 1;
    int64_t deadline = -1;
    for (;;) {
        // Try first, wait only when nothing is there: a request that has
        // come costs no poll.
        const fbplatform::SocketSize n = fbplatform::ReceiveNoWait(
            Sock(client->fd), reinterpret_cast<char *>(req + have), static_cast<size_t>(need - have));
        const int e = n < 0 ? SocketError() : 0;
        if (n == 0 || (n < 0 && !fbplatform::WouldBlock(e) && !fbplatform::Interrupted(e))) {
            *why = n == 0 || fbplatform::ConnectionReset(e)
                       ? QString(client->displaced ? "displaced" : "closed")
                       : SocketErrorText(e);
            return 0;
        }
        if (n < 0) {
            // Until the frame's deadline once it has begun, else the idle
            // timeout's; a poll that times out early (the clock's look)
            // waits again.
            const int64_t until = deadline >= 0 ? deadline : idleMs >= 0 ? idleSince + idleMs : -1;
            int64_t wait = until >= 0 ? std::max<int64_t>(0, until - clock_.SteadyMs()) : -1;
            const int64_t look = clock_.LookEveryMs();
            if (look < std::numeric_limits<int32_t>::max() && (wait < 0 || wait > look)) wait = look;
            fbplatform::PollEntry p[2] = {{Sock(client->fd), POLLIN, 0}, {Sock(stopFd_), POLLIN, 0}};
            const int rc = fbplatform::PollSockets(
                p, 2, static_cast<int>(std::min<int64_t>(wait, std::numeric_limits<int32_t>::max())));
            const int pollError = rc < 0 ? SocketError() : 0;
            if (rc < 0 && !fbplatform::Interrupted(pollError)) {
                *why = SocketErrorText(pollError);
                return 0;
            }
            if (p[1].revents) {
                *why = "gateway stopping";
                return 0;
            }
            if (rc == 0 && until >= 0 && clock_.SteadyMs() >= until) {
                *why = have == 0 ? QString("idle for %1 s").arg(settings_.idleTimeoutS)
                                 : QString("a frame not complete after %1 ms (%2 of %3 bytes)")
                                       .arg(settings_.frameTimeoutMs)
                                       .arg(have)
                                       .arg(need);
                return 0;
            }
            continue;
        }
        // A client whose frame is coming is not idle, however slowly it comes.
        client->lastActiveMs.store(clock_.SteadyMs());
        if (have == 0) deadline = client->lastActiveMs.load() + settings_.frameTimeoutMs;
        have += static_cast<int>(n);
        const ModbusFrame state = ScanModbusFrame(req, have, &need);
        if (state == ModbusFrame::Malformed) {
            *why = "malformed frame: header does not match its length";
            return 0;
        }
        if (state == ModbusFrame::Complete) return have;
    }
}

ModbusFrame ScanModbusFrame(const uint8_t *frame, int have, int *need) {
    *need = kHeaderLength + 1;
    if (have < *need) return ModbusFrame::More;
    const int function = frame[kHeaderLength], declared = 6 + Word(frame + 4);
    const bool fixed = function >= MODBUS_FC_READ_COILS && function <= MODBUS_FC_WRITE_SINGLE_REGISTER;
    const bool counted =
        function == MODBUS_FC_WRITE_MULTIPLE_COILS || function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
    if ((fixed && declared != 12) || (counted && declared < 13) || declared < kHeaderLength + 1)
        return ModbusFrame::Malformed;
    *need = fixed ? 12 : declared;
    // A write's byte count must agree with the header's length.
    if (counted && have >= 13 && 13 + frame[12] != *need) return ModbusFrame::Malformed;
    return have >= *need ? ModbusFrame::Complete : ModbusFrame::More;
}

void ModbusServer::Serve(Client *client) {
    modbus_t *ctx = modbus_new_tcp(nullptr, 0);
    QString why = "closed";
    if (ctx) {
        modbus_set_socket(ctx, client->fd);
        std::vector<uint8_t> req(kMaxFrame);
        for (;;) {
            const int length = ReadFrame(client, req.data(), &why);
            if (length <= 0) break;
            client->busy.store(true);
            QString what;
            AuditRecord write;
            const int result = Answer(req.data(), length, ctx, &what, &write);
            if (audit_ && write.front == Front::Modbus) {
                write.source = client->stats.peer + " " + write.source;
                audit_->Record(write);
            }
            client->lastActiveMs.store(clock_.SteadyMs());
            client->busy.store(false);
            {
                std::lock_guard<std::mutex> lock(clientsLock_);
                ++client->stats.requests;
                if (result != 0) ++client->stats.exceptions;
            }
            ++requests_;
            if (result != 0) ++exceptions_;
            if (length > kHeaderLength) {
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
    // Done before the socket closes: once it is closed its number may be
    // another socket's, which Accept and Stop must not shut down.
    QString peer;
    {
        std::lock_guard<std::mutex> lock(clientsLock_);
        client->stats.open = false;
        client->done = true;
        peer = client->stats.peer;
    }
    fbplatform::CloseSocket(Sock(client->fd));
    if (notice_) notice_(QString("modbus client %1 disconnected: %2").arg(peer, why));
}

void ModbusServer::SetMap(const Mapping &mapping, const QMap<int, int> &units) {
    std::lock_guard<std::mutex> lock(mapLock_);
    mapping_ = mapping;
    settings_.units = units;
}

int ModbusServer::Station(int unit) const {
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        if (!settings_.units.isEmpty()) return settings_.units.value(unit, 0);
    }
    return unit >= fatek::kFirstAnsweringStation && unit <= fatek::kLastAnsweringStation &&
                   gateway_.Serves(unit)
               ? unit
               : 0;
}

int ModbusServer::Answer(const uint8_t *req, int length, void *context, QString *what, AuditRecord *write) {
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
        if (write->front == Front::Modbus && write->detail.isEmpty())
            write->detail = QString("exception %1: %2").arg(code, 2, 16, QChar('0')).arg(why);
        ReplyException(modbus_get_socket(ctx), req, function, code);
        return code;
    };

    if (function == kEncapsulatedInterface) {
        QByteArray pdu;
        int code = 0;
        if (!DeviceIdentification(req + kHeaderLength, length - kHeaderLength, &pdu, &code))
            return exception(code, "read device identification");
        SendPdu(ctx, req, pdu);
        *what += ": device identification";
        return 0;
    }

    const bool bits = function == MODBUS_FC_READ_COILS || function == MODBUS_FC_READ_DISCRETE_INPUTS ||
                      function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_MULTIPLE_COILS;
    const bool read = function >= MODBUS_FC_READ_COILS && function <= MODBUS_FC_READ_INPUT_REGISTERS;
    int quantity = 0, expectLength = 0;
    switch (function) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
        quantity = field;
        expectLength = 12;
        if (quantity < 1 || quantity > (bits ? kMaxReadBits : kMaxReadRegisters))
            return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE, QString("quantity %1").arg(quantity));
        break;
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        quantity = 1;
        expectLength = 12;
        if (function == MODBUS_FC_WRITE_SINGLE_COIL && field != 0xFF00 && field != 0)
            return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE,
                             QString("coil value 0x%1").arg(field, 4, 16, QChar('0')));
        break;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
        quantity = field;
        const int bytes = length >= 13 ? req[12] : -1;
        expectLength = 13 + bytes;
        const int limit = function == MODBUS_FC_WRITE_MULTIPLE_COILS ? kMaxWriteBits : kMaxWriteRegisters;
        const int need = function == MODBUS_FC_WRITE_MULTIPLE_COILS ? (quantity + 7) / 8 : 2 * quantity;
        if (quantity < 1 || quantity > limit || bytes != need)
            return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE,
                             QString("quantity %1 with %2 bytes").arg(quantity).arg(bytes));
        break;
    }
    default:
        return exception(MODBUS_EXCEPTION_ILLEGAL_FUNCTION, "function not served");
    }
    if (length != expectLength) {
        *what += ": malformed frame: wrong length for the function";
        return -1;
    }
    *what += QString(" quantity %1").arg(quantity);
    // A write is on record from here, whatever becomes of it: refused by
    // the gateway (Invalid) unless the PLC's outcome says otherwise.
    if (!read) {
        write->front = Front::Modbus;
        write->source = QString("unit %1 function %2 address %3").arg(unit).arg(function).arg(address);
        write->result = WriteResult::Invalid;
    }
    if (address + quantity > 65536)
        return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS, "past address 65535");

    // The gateway's own state: input registers outside the PLC's map.
    if (function == MODBUS_FC_READ_INPUT_REGISTERS && InDiagnostics(address, quantity)) {
        const std::vector<uint16_t> block =
            DiagnosticRegisters(gateway_, ServerCounts{requests_.load(), exceptions_.load()});
        std::vector<uint16_t> units(block.begin() + (address - kDiagnosticsFirst),
                                    block.begin() + (address - kDiagnosticsFirst + quantity));
        if (!ReplyUnits(ctx, req, length, address, quantity, units))
            return exception(MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE, "out of memory");
        *what += ": diagnostics";
        return 0;
    }

    const int station = Station(unit);
    if (station == 0)
        return exception(MODBUS_EXCEPTION_GATEWAY_PATH, QString("no station behind unit %1").arg(unit));

    QVector<Segment> segments;
    const Space space = bits ? Space::Bits : Space::Registers;
    bool mapped;
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        mapped = mapping_.Resolve(space, address, quantity, &segments);
    }
    if (!mapped) return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS, "outside the mapping");

    // The request's values, one per wire unit.
    std::vector<uint16_t> units(static_cast<size_t>(quantity), 0);
    if (!read) {
        for (int i = 0; i < quantity; ++i) {
            uint16_t v = 0;
            if (function == MODBUS_FC_WRITE_SINGLE_COIL)
                v = field == 0xFF00 ? 1 : 0;
            else if (function == MODBUS_FC_WRITE_SINGLE_REGISTER)
                v = static_cast<uint16_t>(field);
            else if (function == MODBUS_FC_WRITE_MULTIPLE_COILS)
                v = (req[13 + i / 8] >> (i % 8)) & 1;
            else
                v = static_cast<uint16_t>(Word(req + 13 + 2 * i));
            units[static_cast<size_t>(i)] = v;
        }
        write->station = station;
        write->values = Audit::RawText(QVector<uint32_t>(units.begin(), units.end()));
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
                return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS,
                                 QString("%1 is read-only").arg(fbhost::AreaName(r.area)));
            // A 32-bit counter is written whole: both of its registers.
            if (counters && (s.offset % 2 != 0 || s.count % 2 != 0))
                return exception(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE,
                                 "a DRC counter takes both of its registers");
            QVector<uint32_t> values;
            for (int i = 0; i < s.count; i += counters ? 2 : 1) {
                const size_t k = static_cast<size_t>(at + i);
                values.append(counters ? units[k] | (static_cast<uint32_t>(units[k + 1]) << 16) : units[k]);
            }
            write->elements += (write->elements.isEmpty() ? "" : ", ") + Audit::SpanText(span);
            o = gateway_.Write(span, values, &detail);
            write->result = ResultOf(o);
        }
        if (o != Outcome::Ok) {
            const QString why = detail.isEmpty() ? OutcomeText(o) : OutcomeText(o) + ": " + detail;
            return exception(static_cast<int>(OutcomeOf(o).exception), why);
        }
        at += s.count;
    }

    if (!ReplyUnits(ctx, req, length, address, quantity, units))
        return exception(MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE, "out of memory");
    *what += ": ok";
    return 0;
}

} // namespace fbgate
