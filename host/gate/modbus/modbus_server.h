// The Modbus TCP server: libmodbus parses and builds the frames; every
// client has a thread of its own, so a client waits only for its own
// requests and the PLC's time.
#ifndef FBGATE_MODBUS_SERVER_H
#define FBGATE_MODBUS_SERVER_H

#include "host/gate/core/audit.h"
#include "host/gate/core/gateway.h"
#include "host/gate/modbus/mapping.h"
#include "host/gate/modbus/modbus_settings.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace fbgate {

struct ModbusClientStats {
    QString peer;
    uint64_t requests = 0;
    uint64_t exceptions = 0;
    bool open = true;
};

// What the first `have` bytes of a Modbus TCP frame (MBAP header, then
// the PDU) say: *need is the length of the whole frame as far as they
// tell (its function for codes 1 to 6, 15 and 16, else the header), and a
// header whose length does not match the function's, or a write's byte
// count that does not match the header, is Malformed.
enum class ModbusFrame { More, Complete, Malformed };
ModbusFrame ScanModbusFrame(const uint8_t *frame, int have, int *need);

class ModbusServer {
public:
    // Idle and frame timeouts, and how long a client has been idle, run on clock.
    ModbusServer(Gateway &gateway, const Mapping &mapping, const ModbusSettings &settings,
                 const Clock &clock = SystemClock());
    ~ModbusServer();
    ModbusServer(const ModbusServer &) = delete;
    ModbusServer &operator=(const ModbusServer &) = delete;

    // Listens and starts accepting; returns once connections are accepted.
    bool Start(QString *error);
    void Stop();
    // The address actually listened on (port 0 picks a free one).
    QString Address() const { return QString("%1:%2").arg(settings_.host).arg(port_); }
    uint16_t Port() const { return port_; }

    // A new map and unit table while running: requests from then on are
    // answered by it, the connected clients stay connected.
    void SetMap(const Mapping &mapping, const QMap<int, int> &units);

    uint64_t Requests() const { return requests_.load(); }
    uint64_t Exceptions() const { return exceptions_.load(); }
    QList<ModbusClientStats> Clients() const;
    // Requests and exceptions answered, by function code (0-127).
    uint64_t FunctionRequests(int fc) const { return fc >= 0 && fc < 128 ? byFunction_[fc].load() : 0; }
    uint64_t FunctionExceptions(int fc) const {
        return fc >= 0 && fc < 128 ? exceptionsByFunction_[fc].load() : 0;
    }

    // Every write goes on record there (Set before Start).
    void SetAudit(Audit *audit) { audit_ = audit; }
    // One line per connection and, when verbose, per request.
    void SetNotice(std::function<void(const QString &)> f, bool verbose) {
        notice_ = std::move(f);
        verbose_ = verbose;
    }

private:
    struct Client;
    void Accept();
    void Accepted(int fd, const QString &peer, QStringList *notes);
    void Admit(int fd, const QString &peer, QStringList *notes);
    void Serve(Client *client);
    int ReadFrame(Client *client, uint8_t *req, QString *why);
    // The reply to one request: 0 and *reply filled, or an exception code.
    // -1 closes the connection (a frame that is not Modbus TCP).
    // A write (function 5, 6, 15 or 16 in a well-formed frame) fills *write
    // for the audit trail, all but the client's address.
    int Answer(const uint8_t *req, int length, void *ctx, QString *what, AuditRecord *write);
    int Station(int unit) const;

    Gateway &gateway_;
    mutable std::mutex mapLock_; // mapping_ and settings_.units: SetMap swaps them under it
    Mapping mapping_;
    ModbusSettings settings_;
    const Clock &clock_;
    int listenFd_ = -1;
    int stopFd_ = -1; // an eventfd: readable once stopping
    uint16_t port_ = 0;
    std::thread acceptThread_;
    mutable std::mutex clientsLock_;
    std::list<Client> clients_;
    std::atomic<uint64_t> requests_{0}, exceptions_{0};
    std::array<std::atomic<uint64_t>, 128> byFunction_{}, exceptionsByFunction_{};
    std::function<void(const QString &)> notice_;
    bool verbose_ = false;
    Audit *audit_ = nullptr;
};

} // namespace fbgate

#endif
