// The gateway soak: fbsim with faults answering stations 1 and 2, fbgate
// between it and a mosquitto broker with tags on stations 1, 2 and a
// silent station 3, Modbus clients (libmodbus) on each station, a client
// making the largest writes Modbus allows, one that sends its frames in
// slow pieces, connections that never send, and MQTT traffic (libmosquitto)
// with oversized payloads and a broker restart halfway. It reports per
// station the requests served, answered 0B and unanswered, and fbgate's
// memory at the start and the end. With --rate: no faults, and the Modbus
// requests per second through the gateway. With --latency: no faults, the
// round trips of single writes and the one-shot read rate beside a bare
// two-process ping-pong of the same bytes. With --silent: a silent station
// beside healthy ones, side by side with the same tags without it (poll
// rate, FC6 round trips, timeouts of a client with a 1 s timeout).
//
//   gate_soak [--seconds N] [--clients N] [--rate | --latency | --silent]
//
// Exit status 1 when a request went unanswered, a healthy station had
// fewer than 99 % normal replies (runs of a minute or more), or memory
// kept growing.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <modbus/modbus.h>
#include <mosquitto.h>

namespace {

// The figures of one station (unit id).
struct Counts {
    std::atomic<uint64_t> requests{0}, ok{0}, unanswered{0};
    std::mutex lock;
    std::map<int, uint64_t> exceptions;
};

std::atomic<bool> Stopping{false};

int FreePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

double NowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Starts a process with its log (standard error) going to a file, and
// waits for a line starting with prefix on its standard output (or in the
// log); returns the rest of the line. The log must not go to a pipe nobody
// reads: a child that logs for an hour would fill it and stop.
QString StartAndWait(QProcess &p, const QString &program, const QStringList &args, const QString &prefix,
                     const QString &logFile, bool inLog = false) {
    p.setStandardErrorFile(logFile, QIODevice::Append);
    p.start(program, args);
    if (!p.waitForStarted(5000)) return QString();
    QByteArray seen;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
        p.waitForReadyRead(50);
        if (inLog) {
            QFile f(logFile);
            f.open(QIODevice::ReadOnly);
            seen = f.readAll();
        } else {
            seen += p.readAllStandardOutput();
        }
        for (const QByteArray &line : seen.split('\n'))
            if (line.contains(prefix.toUtf8()))
                return QString::fromUtf8(line.mid(line.lastIndexOf(prefix.toUtf8()) + prefix.size()))
                    .trimmed();
    }
    return QString();
}

long RssKb(qint64 pid) {
    QFile f(QString("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

void Count(Counts &c, int rc) {
    ++c.requests;
    if (rc >= 0) {
        ++c.ok;
        return;
    }
    if (errno > MODBUS_ENOBASE && errno < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX) {
        std::lock_guard<std::mutex> lock(c.lock);
        ++c.exceptions[errno - MODBUS_ENOBASE];
    } else {
        ++c.unanswered;
    }
}

modbus_t *Connect(int port, int unit, int timeoutS) {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(ctx, static_cast<uint32_t>(timeoutS), 0);
    modbus_set_slave(ctx, unit);
    if (modbus_connect(ctx) < 0) {
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

// After a failure that closed the connection, connects again.
bool Reconnect(modbus_t *ctx, int rc) {
    if (rc >= 0 || (errno != EBADF && errno != ECONNRESET && errno != EPIPE)) return true;
    modbus_close(ctx);
    return modbus_connect(ctx) >= 0;
}

// One Modbus client: a mix of reads from the image, one-shot reads and
// writes (rate mode: one-shot reads only, one frame on the link each).
void Client(int port, int index, int unit, bool rate, Counts &c) {
    modbus_t *ctx = Connect(port, unit, 120);
    if (!ctx) {
        ++c.unanswered;
        return;
    }
    uint16_t regs[125];
    uint8_t bits[64];
    for (uint32_t i = 0; !Stopping.load(); ++i) {
        int rc;
        const int kind = rate ? 1 : static_cast<int>(i % 6);
        switch (kind) {
        case 0:
            rc = modbus_read_registers(ctx, 6000, 4, regs); // polled: the image
            break;
        case 1:
            rc = modbus_read_registers(ctx, 6100 + 10 * index, 4, regs); // one-shot
            break;
        case 2:
            rc = modbus_write_register(ctx, 6500 + index, static_cast<uint16_t>(i));
            break;
        case 3:
            rc = modbus_read_bits(ctx, 2000, 16, bits);
            break;
        case 4:
            regs[0] = static_cast<uint16_t>(i);
            regs[1] = static_cast<uint16_t>(i >> 16);
            rc = modbus_write_registers(ctx, 6600 + 2 * index, 2, regs);
            break;
        default:
            rc = modbus_write_bit(ctx, 2100 + index, static_cast<int>(i & 1));
            break;
        }
        Count(c, rc);
        if (!Reconnect(ctx, rc)) break;
    }
    modbus_close(ctx);
    modbus_free(ctx);
}

// A client of the silent station: its requests are answered 0B at once
// once the station is down.
void SilentClient(int port, Counts &c) {
    modbus_t *ctx = Connect(port, 3, 30);
    if (!ctx) {
        ++c.unanswered;
        return;
    }
    uint16_t regs[4];
    while (!Stopping.load()) {
        const int rc = modbus_read_registers(ctx, 6000, 4, regs);
        Count(c, rc);
        if (!Reconnect(ctx, rc)) break;
        QThread::msleep(5);
    }
    modbus_close(ctx);
    modbus_free(ctx);
}

// The largest writes Modbus allows: 123 registers every 10 s, and 1968
// coils once, a third into a run of two minutes or more (a read each
// second between, so that the connection is never idle long). A point
// write takes a frame per point: under the fault mix the 1968 coils take
// most of a minute, every other write waiting behind them.
void LargeWriter(int port, int seconds, Counts &c, std::atomic<uint64_t> &large,
                 std::atomic<uint64_t> &largeOk) {
    modbus_t *ctx = Connect(port, 1, 120);
    if (!ctx) {
        ++c.unanswered;
        return;
    }
    std::vector<uint8_t> coils(1968);
    std::vector<uint16_t> regs(123);
    for (uint32_t i = 0; !Stopping.load(); ++i) {
        int rc;
        if (seconds >= 120 && static_cast<int>(i) == seconds / 3) {
            for (size_t k = 0; k < coils.size(); ++k)
                coils[k] = static_cast<uint8_t>((k + i) % 3 == 0);
            rc = modbus_write_bits(ctx, 2000 + 16, 1968, coils.data()); // M16 to M1983
            ++large;
            if (rc >= 0) ++largeOk;
        } else if (i % 10 == 1) {
            for (size_t k = 0; k < regs.size(); ++k)
                regs[k] = static_cast<uint16_t>(i + k);
            rc = modbus_write_registers(ctx, 6700, 123, regs.data()); // D700 to D822
            ++large;
            if (rc >= 0) ++largeOk;
        } else {
            rc = modbus_read_registers(ctx, 6000, 4, regs.data());
        }
        Count(c, rc);
        if (!Reconnect(ctx, rc)) break;
        for (int k = 0; k < 10 && !Stopping.load(); ++k)
            QThread::msleep(100);
    }
    modbus_close(ctx);
    modbus_free(ctx);
}

int RawConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A client on a slow line: each request in three pieces 0.6 s apart.
void SlowClient(int port, Counts &c) {
    int fd = RawConnect(port);
    for (uint16_t id = 1; fd >= 0 && !Stopping.load(); ++id) {
        const uint8_t req[12] = {
            static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0, 0, 6, 2, 3, 0x17, 0x70, 0, 4};
        bool sent = true;
        for (int k = 0; k < 12 && sent; k += 4) {
            sent = ::send(fd, req + k, 4, MSG_NOSIGNAL) == 4;
            if (k < 8) QThread::msleep(600);
        }
        uint8_t reply[64];
        int have = 0;
        pollfd p{fd, POLLIN, 0};
        while (sent && have < 9 && ::poll(&p, 1, 120000) > 0) {
            const ssize_t n = ::recv(fd, reply + have, sizeof reply - static_cast<size_t>(have), 0);
            if (n <= 0) break;
            have += static_cast<int>(n);
        }
        ++c.requests;
        if (have >= 9 && reply[7] == 3)
            ++c.ok;
        else if (have >= 9) {
            std::lock_guard<std::mutex> lock(c.lock);
            ++c.exceptions[reply[8]];
        } else
            ++c.unanswered;
    }
    if (fd >= 0) ::close(fd);
}

// Connections that never send: a few more every 15 s. fbgate closes them
// (idle timeout) or lets newcomers displace them.
void IdleCrowd(int port, std::atomic<uint64_t> &opened, std::atomic<uint64_t> &closedByGate) {
    std::vector<int> fds;
    for (int s = 0; !Stopping.load(); ++s) {
        if (s % 150 == 0) {
            for (int k = 0; k < 6; ++k) {
                const int fd = RawConnect(port);
                if (fd >= 0) fds.push_back(fd), ++opened;
            }
        }
        for (auto it = fds.begin(); it != fds.end();) {
            pollfd p{*it, POLLIN, 0};
            char b;
            if (::poll(&p, 1, 0) > 0 && ::recv(*it, &b, 1, MSG_DONTWAIT) <= 0) {
                ::close(*it);
                ++closedByGate;
                it = fds.erase(it);
            } else {
                ++it;
            }
        }
        QThread::msleep(100);
    }
    for (const int fd : fds)
        ::close(fd);
}

// A web crowd: 1000 connections that never send, from 40 loopback
// addresses, and 100 sending a request head a byte a second from 4 more,
// each opened again when fbgate closes it; beside them an operator asks
// for /api/tags twice a second on a fresh connection from 127.0.0.1.
struct WebCounts {
    std::atomic<uint64_t> crowdOpened{0}, crowdClosed{0}, operatorAsked{0}, operatorAnswered{0};
    std::atomic<double> operatorMaxMs{0};
};

int ConnectFrom(int port, const char *source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void WebCrowd(int port, WebCounts &c) {
    struct Member {
        int fd = -1;
        bool slow = false;
        std::string source;
        size_t sent = 0;
    };
    std::vector<Member> crowd(1100);
    for (size_t i = 0; i < crowd.size(); ++i) {
        crowd[i].slow = i >= 1000;
        crowd[i].source =
            crowd[i].slow ? "127.0.0." + std::to_string(50 + i % 4) : "127.0.0." + std::to_string(2 + i % 40);
    }
    static const std::string head =
        "GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(200, 'a');
    for (int tick = 0; !Stopping.load(); ++tick) {
        for (Member &m : crowd) {
            if (m.fd < 0) {
                m.fd = ConnectFrom(port, m.source.c_str());
                m.sent = 0;
                if (m.fd >= 0) ++c.crowdOpened;
                continue;
            }
            char b[256];
            const ssize_t n = ::recv(m.fd, b, sizeof b, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
                ::close(m.fd);
                m.fd = -1;
                ++c.crowdClosed;
                continue;
            }
            if (m.slow && tick % 2 == 0 && m.sent < head.size() &&
                ::send(m.fd, head.data() + m.sent, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1)
                ++m.sent;
        }
        // The operator, every half second.
        const double t0 = NowMs();
        ++c.operatorAsked;
        const int fd = RawConnect(port);
        if (fd >= 0) {
            const std::string ask = "GET /api/tags HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
            pollfd p{fd, POLLIN, 0};
            char b[512];
            if (::poll(&p, 1, 1000) > 0 && ::recv(fd, b, sizeof b, 0) > 12 &&
                std::string(b, 12) == "HTTP/1.1 200") {
                ++c.operatorAnswered;
                const double ms = NowMs() - t0;
                if (ms > c.operatorMaxMs.load()) c.operatorMaxMs.store(ms);
            }
            ::close(fd);
        }
        QThread::msleep(500);
    }
    for (Member &m : crowd)
        if (m.fd >= 0) ::close(m.fd);
}

struct MqttCounts {
    std::atomic<uint64_t> values{0}, setsSent{0}, ok{0}, errors{0}, oversizeSent{0}, oversizeRefused{0};
    std::atomic<bool> statusOnline{false};
    std::atomic<bool> connected{false};
    std::atomic<double> lastResultMs{0};
};

void OnConnect(mosquitto *m, void *arg, int rc) {
    if (rc != 0) return;
    mosquitto_subscribe(m, nullptr, "soak/#", 1);
    static_cast<MqttCounts *>(arg)->connected.store(true);
}

void OnDisconnect(mosquitto *, void *arg, int) {
    static_cast<MqttCounts *>(arg)->connected.store(false);
}

void OnMessage(mosquitto *, void *arg, const mosquitto_message *m) {
    MqttCounts &c = *static_cast<MqttCounts *>(arg);
    const QByteArray topic(m->topic);
    const QByteArray payload(static_cast<const char *>(m->payload), m->payloadlen);
    if (topic.endsWith("/set/result")) {
        if (payload.contains("over the limit"))
            ++c.oversizeRefused;
        else
            ++(payload == "ok" ? c.ok : c.errors);
        c.lastResultMs.store(NowMs());
    } else if (topic == "soak/status") {
        c.statusOnline.store(payload == "online");
    } else if (!topic.endsWith("/set") && !topic.endsWith("/status")) {
        ++c.values;
    }
}

QString Broker(QTemporaryDir &dir, int port) {
    QFile conf(dir.filePath("mosquitto.conf"));
    conf.open(QIODevice::WriteOnly);
    conf.write(QString("listener %1 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\n"
                       "set_tcp_nodelay true\n")
                   .arg(port)
                   .toUtf8());
    return conf.fileName();
}

bool StartBroker(QProcess &broker, QTemporaryDir &dir, int port) {
    return !StartAndWait(broker, MOSQUITTO_PATH, {"-c", Broker(dir, port)}, "running",
                         dir.filePath("mosquitto.log"), true)
                .isNull();
}

// fbgate from a configuration file; its Modbus port, or 0.
int StartGate(QProcess &gate, QTemporaryDir &dir, const QString &sim, const QString &tags, int brokerPort,
              const QString &log = "fbgate.log", const QString &extra = QString()) {
    QFile conf(dir.filePath("gate.json"));
    conf.open(QIODevice::WriteOnly);
    conf.write(QString(R"({"link": {"type": "tcp", "address": "%1", "timeout_ms": 200},
        "poll": [{"interval_ms": 100, "tags": [%2]}],
        "modbus": {"listen": "127.0.0.1:0", "max_clients": 16, "idle_timeout_s": 20, "displace_idle_s": 5}%3%4})")
                   .arg(sim, tags,
                        brokerPort
                            ? QString(R"(, "mqtt": {"host": "127.0.0.1", "port": %1, "prefix": "soak"})")
                                  .arg(brokerPort)
                            : QString(),
                        extra)
                   .toUtf8());
    conf.close();
    const QString modbus =
        StartAndWait(gate, FBGATE_PATH, {"--driver", FATEKFB_LIBRARY_PATH, "--config", conf.fileName()},
                     "modbus ", dir.filePath(log));
    return modbus.isEmpty() ? 0 : modbus.section(':', -1).toInt();
}

void PrintCounts(const char *name, Counts &c, bool *failed, bool judge) {
    const uint64_t requests = c.requests.load(), ok = c.ok.load();
    printf("  %-22s requests %8llu, normal %8llu (%6.2f %%)", name, static_cast<unsigned long long>(requests),
           static_cast<unsigned long long>(ok), requests ? 100.0 * ok / requests : 0.0);
    for (const auto &kv : c.exceptions)
        printf(", exception %02X x%llu", kv.first, static_cast<unsigned long long>(kv.second));
    printf(", unanswered %llu\n", static_cast<unsigned long long>(c.unanswered.load()));
    if (c.unanswered.load() > 0) *failed = true;
    if (judge && requests > 0 && 100 * ok < 99 * requests) *failed = true;
}

// A Fatek write of one register (command 47) to fbsim, and its reply: the
// PLC's own time, without the gateway.
double PlcWriteMs(const QString &address) {
    const int fd = RawConnect(address.section(':', -1).toInt());
    if (fd < 0) return -1;
    std::vector<double> ms;
    for (int i = 0; i < 2000; ++i) {
        QByteArray f = "\x02"
                       "014701D00150" +
                       QByteArray::number(0x1000 + i % 0x1000, 16).toUpper();
        int sum = 0;
        for (const char ch : f)
            sum += static_cast<uint8_t>(ch);
        f += QByteArray::number(sum & 0xFF, 16).toUpper().rightJustified(2, '0') + "\x03";
        const double t0 = NowMs();
        if (::send(fd, f.constData(), static_cast<size_t>(f.size()), MSG_NOSIGNAL) != f.size()) break;
        char reply[64];
        int have = 0;
        while (have == 0 || reply[have - 1] != '\x03') {
            const ssize_t n = ::recv(fd, reply + have, sizeof reply - static_cast<size_t>(have), 0);
            if (n <= 0) break;
            have += static_cast<int>(n);
        }
        ms.push_back(NowMs() - t0);
    }
    ::close(fd);
    return Median(ms);
}

// Single FC6 writes, one at a time: the median round trip.
double WriteRoundTripMs(int port, int n) {
    modbus_t *ctx = Connect(port, 1, 10);
    if (!ctx) return -1;
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        const double t0 = NowMs();
        if (modbus_write_register(ctx, 6150, static_cast<uint16_t>(i)) < 0) return -1;
        ms.push_back(NowMs() - t0);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return Median(ms);
}

// One-shot reads with one client for `seconds`: per second.
double OneShotRate(int port, double seconds) {
    modbus_t *ctx = Connect(port, 1, 10);
    if (!ctx) return -1;
    uint16_t regs[4];
    uint64_t n = 0;
    const double t0 = NowMs();
    while (NowMs() - t0 < seconds * 1000)
        if (modbus_read_registers(ctx, 6100, 4, regs) >= 0) ++n;
    const double rate = n / ((NowMs() - t0) / 1000);
    modbus_close(ctx);
    modbus_free(ctx);
    return rate;
}

// The bare ping-pong of a one-shot read's bytes (12 out, 13 back).
double PingPongRate(double seconds) {
    QProcess server;
    const QString where =
        StartAndWait(server, PINGPONG_PATH, {"serve", "tcp", "12", "13"}, "tcp ", "/dev/null");
    if (where.isEmpty()) return -1;
    QProcess client;
    client.start(PINGPONG_PATH, {"client", "tcp", where, "12", "13", QString::number(seconds)});
    client.waitForFinished(static_cast<int>(seconds * 1000) + 10000);
    const QByteArray out = client.readAllStandardOutput();
    server.kill();
    server.waitForFinished(2000);
    const int at = out.indexOf("\"exchanges_per_s\": ");
    return at < 0 ? -1 : out.mid(at + 19).split(',').first().toDouble();
}

// Writes in milliseconds: the goals' figures, no faults.
int Latency(QTemporaryDir &dir) {
    QProcess broker, sim, gate;
    const int brokerPort = FreePort();
    if (!StartBroker(broker, dir, brokerPort)) {
        fprintf(stderr, "gate soak: mosquitto did not start; is it installed (make deps)?\n");
        return 1;
    }
    const QString simAddress =
        StartAndWait(sim, FBSIM_PATH, {"--tcp", "0", "--station", "1,2"}, "tcp ", dir.filePath("fbsim.log"));
    const double plc = PlcWriteMs(simAddress);
    int port = StartGate(gate, dir, simAddress, R"("D0:8", "M0:16")", brokerPort);
    if (!port) return 1;
    const double fc6 = WriteRoundTripMs(port, 2000);

    // MQTT /set to its result: the result comes once the PLC has taken the
    // write, so this bounds /set to PLC memory from above.
    MqttCounts c;
    mosquitto_lib_init();
    mosquitto *m = mosquitto_new("gate-soak", true, &c);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m, OnConnect);
    mosquitto_message_callback_set(m, OnMessage);
    mosquitto_connect(m, "127.0.0.1", brokerPort, 30);
    mosquitto_loop_start(m);
    for (int k = 0; k < 100 && !c.statusOnline.load(); ++k)
        QThread::msleep(100);
    QThread::msleep(500);
    std::vector<double> set;
    for (int i = 0; i < 200; ++i) {
        const uint64_t before = c.ok.load() + c.errors.load();
        const QByteArray v = QByteArray::number(i);
        const double t0 = NowMs();
        mosquitto_publish(m, nullptr, "soak/1/D0/set", v.size(), v.constData(), 1, false);
        while (c.ok.load() + c.errors.load() == before && NowMs() - t0 < 5000)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        set.push_back(c.lastResultMs.load() - t0);
        QThread::msleep(7); // off the poll cycle's phase
    }
    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    const double rate = OneShotRate(port, 3);
    const double pingpong = PingPongRate(3);
    gate.terminate();
    gate.waitForFinished(10000);

    // The same writes beside a silent station among the polled tags.
    port = StartGate(gate, dir, simAddress, R"("D0:8", "D0:4@2", "D0:4@3")", 0);
    if (!port) return 1;
    QThread::msleep(3000); // station 3 is down by then
    const double fc6Silent = WriteRoundTripMs(port, 2000);
    gate.terminate();
    gate.waitForFinished(10000);
    sim.terminate();
    sim.waitForFinished(5000);
    broker.terminate();
    broker.waitForFinished(5000);

    printf("writes in milliseconds (loopback, fbsim without faults):\n");
    printf("  PLC's own write (Fatek 47 to fbsim, no gateway)  median %.3f ms\n", plc);
    printf("  Modbus FC6 round trip                            median %.3f ms (goal <= 1 ms + the PLC's)\n",
           fc6);
    printf("  Modbus FC6 beside a silent station               median %.3f ms (goal <= 1 ms + the PLC's)\n",
           fc6Silent);
    printf("  MQTT /set to its /set/result                     median %.3f ms (goal <= 2 ms to PLC memory)\n",
           Median(set));
    printf("  one-shot reads, one client %.0f/s; bare ping-pong %.0f/s: %.0f %% (goal >= 50 %%)\n", rate,
           pingpong, pingpong > 0 ? 100 * rate / pingpong : 0);
    // Loose bounds, for a loaded machine: a write that waits for the poll
    // cycle (tens of ms) or behind a silent station's timeouts fails them.
    const bool failed = fc6 < 0 || fc6 > 10 || fc6Silent < 0 || fc6Silent > 10 || Median(set) > 20;
    printf("gate latency: %s\n", failed ? "FAILED" : "passed");
    return failed ? 1 : 0;
}

// The last status report in a log: seconds since the start and poll cycles.
bool LastStatus(const QString &path, double *seconds, double *cycles, QByteArray *report = nullptr) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray log = f.readAll();
    const int at = log.lastIndexOf("--- fbgate status after ");
    if (at < 0) return false;
    const QByteArray rest = log.mid(at);
    *seconds = rest.mid(24).split(' ').first().toDouble();
    const int c = rest.indexOf(" poll cycles");
    const int from = rest.lastIndexOf(' ', c - 1) + 1;
    *cycles = rest.mid(from, c - from).toDouble();
    if (report) *report = rest;
    return true;
}

// A station's p99 latency in a status report.
double StationP99(const QByteArray &report, int station) {
    const int at = report.indexOf(QString("station %1: ").arg(station).toUtf8());
    if (at < 0) return -1;
    const QByteArray line = report.mid(at, report.indexOf('\n', at) - at);
    return line.mid(line.indexOf("p99 ") + 4).split(' ').first().toDouble();
}

struct SilentRun {
    double pollRate = 0; // cycles per second while the writes ran
    int writes = 0, timedOut = 0;
    double maxMs = 0, p99Ms = 0, medianMs = 0;
    double station1P99 = 0, station2P99 = 0;
};

// fbgate polling `tags` (100 ms, 200 ms reply timeout), 1000 FC6 writes to
// station 1 every 50 ms by a client with a 1 s timeout, started once a
// silent station is down.
bool RunSilent(QTemporaryDir &dir, const QString &sim, const QString &tags, const QString &log,
               SilentRun *r) {
    QProcess gate;
    const int port = StartGate(gate, dir, sim, tags, 0, log, R"(, "status_s": 1)");
    if (!port) return false;
    QThread::msleep(6000); // a silent station is down by then, and probed
    double s0 = 0, c0 = 0, s1 = 0, c1 = 0;
    if (!LastStatus(dir.filePath(log), &s0, &c0)) return false;
    modbus_t *ctx = Connect(port, 1, 1);
    if (!ctx) return false;
    std::vector<double> ms;
    for (int i = 0; i < 1000; ++i) {
        const double t0 = NowMs();
        const int rc = modbus_write_register(ctx, 6150, static_cast<uint16_t>(i));
        const double took = NowMs() - t0;
        if (rc < 0) {
            ++r->timedOut;
            modbus_close(ctx);
            modbus_connect(ctx);
        } else {
            ms.push_back(took);
        }
        QThread::msleep(50);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    QThread::msleep(1100);
    if (!LastStatus(dir.filePath(log), &s1, &c1)) return false;
    gate.terminate();
    gate.waitForFinished(10000);
    QByteArray report;
    LastStatus(dir.filePath(log), &s1, &c1, &report);
    std::sort(ms.begin(), ms.end());
    r->writes = 1000;
    r->pollRate = s1 > s0 ? (c1 - c0) / (s1 - s0) : 0;
    if (!ms.empty()) {
        r->maxMs = ms.back();
        r->p99Ms = ms[ms.size() * 99 / 100];
        r->medianMs = ms[ms.size() / 2];
    }
    r->station1P99 = StationP99(report, 1);
    r->station2P99 = StationP99(report, 2);
    return true;
}

// A silent station beside healthy ones, measured beside the same tags
// without it, in one run.
int Silent(QTemporaryDir &dir) {
    QProcess sim;
    const QString simAddress =
        StartAndWait(sim, FBSIM_PATH, {"--tcp", "0", "--station", "1,2"}, "tcp ", dir.filePath("fbsim.log"));
    if (simAddress.isEmpty()) {
        fprintf(stderr, "gate soak: fbsim did not start\n");
        return 1;
    }
    SilentRun without, with;
    const bool ran = RunSilent(dir, simAddress, R"("D0:4", "D0:4@2")", "fbgate-healthy.log", &without) &&
                     RunSilent(dir, simAddress, R"("D0:4", "D0:4@2", "D0:4@3")", "fbgate-silent.log", &with);
    sim.terminate();
    sim.waitForFinished(5000);
    if (!ran) {
        fprintf(stderr, "gate soak: a run did not complete (GATE_SOAK_KEEP=1 keeps the logs)\n");
        return 1;
    }
    printf("a silent station (3) beside healthy ones (1, 2); 1000 FC6 writes to station 1, one every 50 ms, "
           "1 s timeout; reply timeout 200 ms:\n");
    printf("  %-34s %12s %12s\n", "", "without 3", "with 3");
    printf("  %-34s %12.2f %12.2f (%.1f %%, goal >= 95 %%)\n", "poll cycles per second", without.pollRate,
           with.pollRate, without.pollRate > 0 ? 100 * with.pollRate / without.pollRate : 0);
    printf("  %-34s %12d %12d (goal 0)\n", "writes timed out (of 1000)", without.timedOut, with.timedOut);
    printf("  %-34s %12.2f %12.2f\n", "FC6 median ms", without.medianMs, with.medianMs);
    printf("  %-34s %12.2f %12.2f (goal <= 5)\n", "FC6 p99 ms", without.p99Ms, with.p99Ms);
    printf("  %-34s %12.2f %12.2f (goal <= 200 + its own exchange)\n", "FC6 max ms", without.maxMs,
           with.maxMs);
    printf("  %-34s %12.2f %12.2f\n", "station 1 latency p99 ms (fbgate)", without.station1P99,
           with.station1P99);
    printf("  %-34s %12.2f %12.2f\n", "station 2 latency p99 ms (fbgate)", without.station2P99,
           with.station2P99);
    const bool failed = with.timedOut > 0 || with.pollRate < 0.95 * without.pollRate || with.p99Ms > 5 ||
                        with.maxMs > 200 + 5 * std::max(1.0, without.maxMs);
    printf("gate silent station: %s\n", failed ? "FAILED" : "passed");
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // The web crowd holds more than a thousand sockets.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    int seconds = 10, clients = 4;
    bool rate = false, latency = false, silent = false;
    QString drop = "0.02";
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--seconds" && i + 1 < args.size())
            seconds = args[++i].toInt();
        else if (args[i] == "--clients" && i + 1 < args.size())
            clients = args[++i].toInt();
        else if (args[i] == "--rate")
            rate = true;
        else if (args[i] == "--latency")
            latency = true;
        else if (args[i] == "--silent")
            silent = true;
        else if (args[i] == "--drop" && i + 1 < args.size())
            drop = args[++i];
        else {
            fprintf(
                stderr,
                "usage: gate_soak [--seconds N] [--clients N] [--rate | --latency | --silent] [--drop P]\n");
            return 2;
        }
    }

    QTemporaryDir dir;
    // GATE_SOAK_KEEP keeps the logs (fbgate.log, fbsim.log, mosquitto.log).
    if (qEnvironmentVariableIsSet("GATE_SOAK_KEEP")) {
        dir.setAutoRemove(false);
        printf("gate soak: logs in %s\n", dir.path().toUtf8().constData());
    }
    if (latency) return Latency(dir);
    if (silent) return Silent(dir);
    QProcess broker, sim, gate;
    int brokerPort = 0;
    if (!rate) {
        brokerPort = FreePort();
        if (!StartBroker(broker, dir, brokerPort)) {
            fprintf(stderr, "gate soak: mosquitto did not start; is it installed (make deps)?\n");
            return 1;
        }
    }
    QStringList simArgs{"--tcp", "0", "--run", "--station", "1,2"};
    const QByteArray faults = QString("drop %1 %, corrupt 1 %, truncate 1 %, delay 300 ms 0.5 %")
                                  .arg(drop.toDouble() * 100)
                                  .toUtf8();
    if (!rate)
        simArgs << "--seed"
                << "7"
                << "--fault"
                << "drop:p=" + drop << "--fault"
                << "corrupt:p=0.01"
                << "--fault"
                << "truncate:p=0.01"
                << "--fault"
                << "delay:p=0.005,ms=300";
    const QString simAddress = StartAndWait(sim, FBSIM_PATH, simArgs, "tcp ", dir.filePath("fbsim.log"));
    if (simAddress.isEmpty()) {
        fprintf(stderr, "gate soak: fbsim did not start\n");
        return 1;
    }
    const QString tags =
        rate ? R"("D0:8", "M0:16", "DRC200")" : R"("D0:8", "M0:16", "DRC200", "D0:8@2", "M0:16@2", "D0:4@3")";
    const int httpPort = rate ? 0 : FreePort();
    const int modbusPort =
        StartGate(gate, dir, simAddress, tags, brokerPort, "fbgate.log",
                  rate ? QString() : QString(R"(, "http": {"listen": "127.0.0.1:%1"})").arg(httpPort));
    if (!modbusPort) {
        fprintf(stderr, "gate soak: fbgate did not start (log in %s)\n",
                dir.filePath("fbgate.log").toUtf8().constData());
        return 1;
    }
    printf(
        "gate soak: %d s, %d Modbus clients%s; fbsim %s\n", seconds, clients,
        rate ? ""
             : " on stations 1 and 2, a silent station 3, large writes, a slow client, idle "
               "connections, a web crowd of 1000 idle and 100 slow clients beside an operator, MQTT traffic "
               "with oversized payloads, a broker restart",
        rate ? "without faults" : faults.constData());
    fflush(stdout);

    Counts units[4];
    Counts slow;
    std::atomic<uint64_t> large{0}, largeOk{0}, idleOpened{0}, idleClosed{0};
    WebCounts web;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(
            [&, i] { Client(modbusPort, i, rate ? 1 : 1 + i % 2, rate, units[rate ? 1 : 1 + i % 2]); });
    if (!rate) {
        threads.emplace_back([&] { SilentClient(modbusPort, units[3]); });
        threads.emplace_back([&] { LargeWriter(modbusPort, seconds, units[1], large, largeOk); });
        threads.emplace_back([&] { SlowClient(modbusPort, slow); });
        threads.emplace_back([&] { IdleCrowd(modbusPort, idleOpened, idleClosed); });
        threads.emplace_back([&] { WebCrowd(httpPort, web); });
    }

    MqttCounts mqtt;
    mosquitto *m = nullptr;
    if (!rate) {
        mosquitto_lib_init();
        m = mosquitto_new("gate-soak", true, &mqtt);
        mosquitto_connect_callback_set(m, OnConnect);
        mosquitto_disconnect_callback_set(m, OnDisconnect);
        mosquitto_message_callback_set(m, OnMessage);
        mosquitto_reconnect_delay_set(m, 1, 2, false);
        mosquitto_connect(m, "127.0.0.1", brokerPort, 30);
        mosquitto_loop_start(m);
        // fbgate publishes its status after subscribing to the writes: a
        // write sent before that would reach nobody.
        for (int k = 0; k < 100 && !mqtt.statusOnline.load(); ++k)
            QThread::msleep(100);
    }

    QElapsedTimer t;
    t.start();
    long rssStart = -1;
    uint64_t lastRequests = 0;
    const QByteArray oversized(100 * 1024, '7');
    double restartS = -1;
    int64_t lostAtRestart = 0;
    for (int s = 1; s <= seconds; ++s) {
        if (m && s == seconds / 2 && seconds >= 4) {
            // The broker goes away and comes back on the same port. Results
            // are not queued while the broker is away: the writes sent so
            // far are answered first, and the next ones wait until fbgate
            // and this client are connected again.
            for (int k = 0; k < 600 && mqtt.setsSent.load() != mqtt.ok.load() + mqtt.errors.load(); ++k)
                QThread::msleep(100);
            QElapsedTimer r;
            r.start();
            // Writes still waiting then lose their result with the broker.
            lostAtRestart = static_cast<int64_t>(mqtt.setsSent.load() - mqtt.ok.load() - mqtt.errors.load());
            mqtt.statusOnline.store(false);
            broker.terminate();
            broker.waitForFinished(5000);
            QThread::msleep(1000);
            if (!StartBroker(broker, dir, brokerPort))
                fprintf(stderr, "gate soak: mosquitto did not restart\n");
            for (int k = 0; k < 300 && !(mqtt.connected.load() && mqtt.statusOnline.load()); ++k)
                QThread::msleep(100);
            restartS = r.elapsed() / 1000.0;
        }
        // Ten writes a second over MQTT, and an oversized one every 10 s.
        for (int k = 0; k < 10 && m; ++k) {
            const QByteArray v = QByteArray::number((s * 10 + k) % 1000);
            if (mosquitto_publish(m, nullptr, "soak/1/D0/set", v.size(), v.constData(), 1, false) ==
                MOSQ_ERR_SUCCESS)
                ++mqtt.setsSent;
            QThread::msleep(100);
        }
        if (m && s % 10 == 5 &&
            mosquitto_publish(m, nullptr, "soak/2/D0/set", oversized.size(), oversized.constData(), 1,
                              false) == MOSQ_ERR_SUCCESS)
            ++mqtt.oversizeSent;
        if (!m) QThread::msleep(1000);
        if (s == std::min(10, seconds)) rssStart = RssKb(gate.processId());
        if (s % 60 == 0 || s == seconds) {
            uint64_t r = 0;
            for (Counts &u : units)
                r += u.requests.load();
            printf("  %5d s: %llu requests (%llu in the last stretch), fbgate VmRSS %ld kB\n", s,
                   static_cast<unsigned long long>(r), static_cast<unsigned long long>(r - lastRequests),
                   RssKb(gate.processId()));
            fflush(stdout);
            lastRequests = r;
        }
    }
    const long rssEnd = RssKb(gate.processId());
    Stopping.store(true);
    for (std::thread &th : threads)
        th.join();
    const double elapsed = t.nsecsElapsed() / 1e9;
    if (m) {
        // The last writes' results (a write may wait behind others and its retries).
        for (int k = 0; k < 300 && mqtt.setsSent.load() != mqtt.ok.load() + mqtt.errors.load(); ++k)
            QThread::msleep(100);
        mosquitto_loop_stop(m, true);
        mosquitto_destroy(m);
        mosquitto_lib_cleanup();
    }
    gate.terminate();
    gate.waitForFinished(10000);
    QFile logFile(dir.filePath("fbgate.log"));
    logFile.open(QIODevice::ReadOnly);
    const QByteArray gateLog = logFile.readAll();
    sim.terminate();
    sim.waitForFinished(5000);
    if (!rate) {
        broker.terminate();
        broker.waitForFinished(5000);
    }

    uint64_t total = 0;
    for (Counts &u : units)
        total += u.requests.load();
    printf("modbus requests %llu (%.0f per second), per station:\n", static_cast<unsigned long long>(total),
           total / elapsed);
    bool failed = false;
    const bool judge = seconds >= 60;
    PrintCounts("station 1", units[1], &failed, judge);
    if (!rate) {
        PrintCounts("station 2", units[2], &failed, judge);
        PrintCounts("station 3 (silent)", units[3], &failed, false);
        PrintCounts("slow client, station 2", slow, &failed, false);
        printf("  largest writes (123 registers; 1968 coils in runs of 2 minutes or more): %llu, %llu ended "
               "well\n",
               static_cast<unsigned long long>(large.load()),
               static_cast<unsigned long long>(largeOk.load()));
        printf("  idle connections opened %llu, closed by fbgate %llu\n",
               static_cast<unsigned long long>(idleOpened.load()),
               static_cast<unsigned long long>(idleClosed.load()));
        printf(
            "web: an operator's /api/tags beside 1000 idle and 100 slow connections: %llu of %llu answered "
            "(200), the slowest in %.1f ms; crowd connections opened %llu, closed by fbgate %llu\n",
            static_cast<unsigned long long>(web.operatorAnswered.load()),
            static_cast<unsigned long long>(web.operatorAsked.load()), web.operatorMaxMs.load(),
            static_cast<unsigned long long>(web.crowdOpened.load()),
            static_cast<unsigned long long>(web.crowdClosed.load()));
        if (web.operatorAnswered.load() != web.operatorAsked.load()) failed = true;
        printf(
            "mqtt: values received %llu, writes sent %llu: ok %llu, error %llu, no result %lld (%lld of them "
            "waiting when the broker went away); oversized payloads %llu, refused %llu; broker restart: "
            "connected again after %.1f s\n",
            static_cast<unsigned long long>(mqtt.values.load()),
            static_cast<unsigned long long>(mqtt.setsSent.load()),
            static_cast<unsigned long long>(mqtt.ok.load()),
            static_cast<unsigned long long>(mqtt.errors.load()),
            static_cast<long long>(mqtt.setsSent.load() - mqtt.ok.load() - mqtt.errors.load()),
            static_cast<long long>(lostAtRestart), static_cast<unsigned long long>(mqtt.oversizeSent.load()),
            static_cast<unsigned long long>(mqtt.oversizeRefused.load()), restartS);
        // Results are not queued while the broker is away (memory stays
        // flat): only the writes waiting when it went may lack one.
        if (static_cast<int64_t>(mqtt.setsSent.load() - mqtt.ok.load() - mqtt.errors.load()) > lostAtRestart)
            failed = true;
        if (mqtt.oversizeSent.load() != mqtt.oversizeRefused.load()) failed = true;
        if (units[3].requests.load() > 0 && units[3].ok.load() > 0) failed = true;
    }
    printf("fbgate memory: VmRSS %ld kB after %d s, %ld kB at the end\n", rssStart, std::min(10, seconds),
           rssEnd);
    // fbgate's own statistics, as it printed them on the way out.
    const int at = gateLog.lastIndexOf("--- fbgate status");
    if (at >= 0) printf("%s", gateLog.mid(at).constData());

    if (units[1].ok.load() == 0) failed = true;
    // Flat memory: a long soak may grow by a little as allocator pools fill, not by its length.
    if (seconds >= 600 && rssStart > 0 && rssEnd > rssStart + rssStart / 4 + 4096) failed = true;
    printf("gate soak: %s\n", failed ? "FAILED" : "passed");
    return failed ? 1 : 0;
}
