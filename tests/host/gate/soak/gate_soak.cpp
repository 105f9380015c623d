// The gateway soak: fbsim with faults, fbgate between it and a mosquitto
// broker, Modbus clients (libmodbus) and MQTT traffic (libmosquitto) for a
// while; reports the requests served, the failures answered and fbgate's
// memory at the start and the end. With --rate: no faults, and the Modbus
// requests per second through the gateway.
//
//   gate_soak [--seconds N] [--clients N] [--rate]
//
// Exit status 1 when a request went unanswered or memory kept growing.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <modbus/modbus.h>
#include <mosquitto.h>

namespace {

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

// Starts a process with its log (standard error) going to a file, and
// waits for a line starting with prefix on its standard output (or in the
// log); returns the rest of the line. The log must not go to a pipe nobody
// reads: a child that logs for an hour would fill it and stop.
QString StartAndWait(QProcess &p, const QString &program, const QStringList &args, const QString &prefix,
                     const QString &logFile, bool inLog = false) {
    p.setStandardErrorFile(logFile);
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
                return QString::fromUtf8(line.mid(line.indexOf(prefix.toUtf8()) + prefix.size())).trimmed();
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

// One Modbus client: a mix of reads from the image, one-shot reads and
// writes (rate mode: one-shot reads only, one frame on the link each).
void Client(int port, int index, bool rate, Counts &c) {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    modbus_set_response_timeout(ctx, 15, 0);
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) < 0) {
        ++c.unanswered;
        modbus_free(ctx);
        return;
    }
    uint16_t regs[125];
    uint8_t bits[64];
    for (uint32_t i = 0; !Stopping.load(); ++i) {
        int rc;
        const int kind = rate ? 1 : static_cast<int>(i % 6);
        switch (kind) {
        case 0:
            rc = modbus_read_registers(ctx, 6000, 8, regs); // polled: the image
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
        if (rc < 0 && (errno == EBADF || errno == ECONNRESET || errno == EPIPE)) {
            modbus_close(ctx);
            if (modbus_connect(ctx) < 0) break;
        }
    }
    modbus_close(ctx);
    modbus_free(ctx);
}

struct MqttCounts {
    std::atomic<uint64_t> values{0}, setsSent{0}, ok{0}, errors{0};
    std::atomic<bool> statusSeen{false};
};

void OnMessage(mosquitto *, void *arg, const mosquitto_message *m) {
    MqttCounts &c = *static_cast<MqttCounts *>(arg);
    const QByteArray topic(m->topic);
    const QByteArray payload(static_cast<const char *>(m->payload), m->payloadlen);
    if (topic.endsWith("/set/result"))
        ++(payload == "ok" ? c.ok : c.errors);
    else if (topic.endsWith("/status"))
        c.statusSeen.store(true);
    else if (!topic.endsWith("/set"))
        ++c.values;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    int seconds = 10, clients = 4;
    bool rate = false;
    QString drop = "0.02";
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--seconds" && i + 1 < args.size())
            seconds = args[++i].toInt();
        else if (args[i] == "--clients" && i + 1 < args.size())
            clients = args[++i].toInt();
        else if (args[i] == "--rate")
            rate = true;
        else if (args[i] == "--drop" && i + 1 < args.size())
            drop = args[++i];
        else {
            fprintf(stderr, "usage: gate_soak [--seconds N] [--clients N] [--rate] [--drop P]\n");
            return 2;
        }
    }

    QTemporaryDir dir;
    QProcess broker, sim, gate;
    int brokerPort = 0;
    if (!rate) {
        brokerPort = FreePort();
        QFile conf(dir.filePath("mosquitto.conf"));
        conf.open(QIODevice::WriteOnly);
        conf.write(
            QString("listener %1 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\n")
                .arg(brokerPort)
                .toUtf8());
        conf.close();
        if (StartAndWait(broker, MOSQUITTO_PATH, {"-c", conf.fileName()}, "running",
                         dir.filePath("mosquitto.log"), true)
                .isNull()) {
            fprintf(stderr, "gate soak: mosquitto did not start; is it installed (make deps)?\n");
            return 1;
        }
    }
    QStringList simArgs{"--tcp", "0", "--run"};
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
    QStringList gateArgs{"--driver",    FATEKFB_LIBRARY_PATH, "--tcp", simAddress, "--modbus",
                         "127.0.0.1:0", "--timeout",          "200",   "D0:8",     "M0:16",
                         "DRC200"};
    if (!rate)
        gateArgs << "--mqtt" << QString("127.0.0.1:%1").arg(brokerPort) << "--prefix"
                 << "soak";
    const QString gateLogFile = dir.filePath("fbgate.log");
    const QString modbus = StartAndWait(gate, FBGATE_PATH, gateArgs, "modbus ", gateLogFile);
    if (modbus.isEmpty()) {
        fprintf(stderr, "gate soak: fbgate did not start (log in %s)\n", gateLogFile.toUtf8().constData());
        return 1;
    }
    const int modbusPort = modbus.section(':', -1).toInt();
    printf("gate soak: %d s, %d Modbus clients%s; fbsim %s\n", seconds, clients, rate ? "" : ", MQTT traffic",
           rate ? "without faults" : faults.constData());
    fflush(stdout);

    Counts counts;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] { Client(modbusPort, i, rate, counts); });

    MqttCounts mqtt;
    mosquitto *m = nullptr;
    if (!rate) {
        mosquitto_lib_init();
        m = mosquitto_new("gate-soak", true, &mqtt);
        mosquitto_message_callback_set(m, OnMessage);
        mosquitto_connect(m, "127.0.0.1", brokerPort, 30);
        mosquitto_subscribe(m, nullptr, "soak/#", 1);
        mosquitto_loop_start(m);
        // fbgate publishes its status after subscribing to the writes: a
        // write sent before that would reach nobody.
        for (int k = 0; k < 100 && !mqtt.statusSeen.load(); ++k)
            QThread::msleep(100);
    }

    QElapsedTimer t;
    t.start();
    long rssStart = -1;
    uint64_t lastRequests = 0;
    for (int s = 1; s <= seconds; ++s) {
        // Ten writes a second over MQTT, alternating two values.
        for (int k = 0; k < 10 && m; ++k) {
            const QByteArray v = QByteArray::number((s * 10 + k) % 1000);
            mosquitto_publish(m, nullptr, "soak/1/D0/set", v.size(), v.constData(), 1, false);
            ++mqtt.setsSent;
            QThread::msleep(100);
        }
        if (!m) QThread::msleep(1000);
        if (s == std::min(10, seconds)) rssStart = RssKb(gate.processId());
        if (s % 60 == 0 || s == seconds) {
            const uint64_t r = counts.requests.load();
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
        for (int k = 0; k < 150 && mqtt.setsSent.load() != mqtt.ok.load() + mqtt.errors.load(); ++k)
            QThread::msleep(100);
        mosquitto_loop_stop(m, true);
        mosquitto_destroy(m);
        mosquitto_lib_cleanup();
    }
    gate.terminate();
    gate.waitForFinished(10000);
    QFile logFile(gateLogFile);
    logFile.open(QIODevice::ReadOnly);
    const QByteArray gateLog = logFile.readAll();
    sim.terminate();
    sim.waitForFinished(5000);
    if (!rate) {
        broker.terminate();
        broker.waitForFinished(5000);
    }

    printf("modbus requests %llu (%.0f per second): ok %llu",
           static_cast<unsigned long long>(counts.requests.load()), counts.requests.load() / elapsed,
           static_cast<unsigned long long>(counts.ok.load()));
    for (const auto &kv : counts.exceptions)
        printf(", exception %02X x%llu", kv.first, static_cast<unsigned long long>(kv.second));
    printf(", unanswered %llu\n", static_cast<unsigned long long>(counts.unanswered.load()));
    if (!rate)
        printf("mqtt: values received %llu, writes sent %llu: ok %llu, error %llu, no result %lld\n",
               static_cast<unsigned long long>(mqtt.values.load()),
               static_cast<unsigned long long>(mqtt.setsSent.load()),
               static_cast<unsigned long long>(mqtt.ok.load()),
               static_cast<unsigned long long>(mqtt.errors.load()),
               static_cast<long long>(mqtt.setsSent.load() - mqtt.ok.load() - mqtt.errors.load()));
    printf("fbgate memory: VmRSS %ld kB after %d s, %ld kB at the end\n", rssStart, std::min(10, seconds),
           rssEnd);
    // fbgate's own statistics, as it printed them on the way out.
    const int at = gateLog.lastIndexOf("--- fbgate status");
    if (at >= 0) printf("%s", gateLog.mid(at).constData());

    bool failed = counts.unanswered.load() > 0 || counts.ok.load() == 0;
    if (!rate && mqtt.setsSent.load() != mqtt.ok.load() + mqtt.errors.load()) failed = true;
    // Flat memory: a long soak may grow by a little as allocator pools fill, not by its length.
    if (seconds >= 600 && rssStart > 0 && rssEnd > rssStart + rssStart / 4 + 4096) failed = true;
    printf("gate soak: %s\n", failed ? "FAILED" : "passed");
    return failed ? 1 : 0;
}
