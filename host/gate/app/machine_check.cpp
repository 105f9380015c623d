#include "host/gate/app/machine_check.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "platform/sockets.h"
#ifdef _WIN32
#include <QFile>
#include <QSerialPort>
#include <QTemporaryFile>
#else
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fbgate {
namespace {

#ifndef _WIN32
QString Errno(int e) {
    return QString::fromLocal8Bit(std::strerror(e));
}
#endif

MachineLine Ok(const QString &what, const QString &how) {
    return {true, QString("%1: %2").arg(what, how)};
}

MachineLine Bad(const QString &what, const QString &why) {
    return {false, QString("%1: %2").arg(what, why)};
}

#ifdef _WIN32
// Windows: the same checks through Qt and Winsock. SQLite writes the file
// and, beside it, -wal and -shm files: the folder must take a new file.
MachineLine CheckHistory(const QString &path) {
    const QString what = QString("history %1").arg(path);
    const QFileInfo file(path);
    const QString folder = file.absolutePath();
    if (!QFileInfo(folder).isDir()) return Bad(what, QString("%1 is not a folder").arg(folder));
    QTemporaryFile probe(QDir(folder).filePath("fbgate-check-XXXXXX"));
    if (!probe.open())
        return Bad(what, QString("folder %1 is not writable: %2").arg(folder, probe.errorString()));
    if (file.exists()) {
        QFile f(path);
        if (!f.open(QIODevice::ReadWrite)) return Bad(what, QString("not writable: %1").arg(f.errorString()));
        return Ok(what, "writable");
    }
    return Ok(what, "writable (to be created)");
}

// The port is opened as the link opens it and closed at once.
MachineLine CheckSerial(const QString &device) {
    const QString what = QString("serial port %1").arg(device);
    QSerialPort port(device);
    if (!port.open(QIODevice::ReadWrite)) return Bad(what, port.errorString());
    port.close();
    return Ok(what, "present, opens for reading and writing");
}

MachineLine CheckReadable(const QString &what, const QString &path) {
    const QString line = QString("%1 %2").arg(what, path);
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return Bad(line, f.errorString());
    return Ok(line, "readable");
}

#else
// SQLite in WAL mode writes the file and, beside it, -wal and -shm files:
// the folder must be writable as well as the file.
MachineLine CheckHistory(const QString &path) {
    const QString what = QString("history %1").arg(path);
    const QByteArray file = QFile::encodeName(path);
    const QString folder = QFileInfo(path).absolutePath();
    const QByteArray dir = QFile::encodeName(folder);
    struct stat st {};
    if (stat(dir.constData(), &st) != 0) return Bad(what, QString("folder %1: %2").arg(folder, Errno(errno)));
    if (!S_ISDIR(st.st_mode)) return Bad(what, QString("%1 is not a folder").arg(folder));
    if (access(dir.constData(), W_OK | X_OK) != 0)
        return Bad(what, QString("folder %1 is not writable: %2").arg(folder, Errno(errno)));
    if (stat(file.constData(), &st) == 0) {
        if (access(file.constData(), R_OK | W_OK) != 0)
            return Bad(what, QString("not writable: %1").arg(Errno(errno)));
        return Ok(what, "writable");
    }
    return Ok(what, "writable (to be created)");
}

// The port is opened as the link opens it (read and write, no controlling
// terminal, not waiting for carrier) and closed at once.
MachineLine CheckSerial(const QString &device) {
    const QString what = QString("serial port %1").arg(device);
    const QByteArray dev = QFile::encodeName(device);
    struct stat st {};
    if (stat(dev.constData(), &st) != 0) return Bad(what, Errno(errno));
    if (!S_ISCHR(st.st_mode)) return Bad(what, "not a character device");
    const int fd = open(dev.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        return Bad(what, e == EACCES ? QString("%1 (the user needs group dialout)").arg(Errno(e)) : Errno(e));
    }
    close(fd);
    return Ok(what, "present, opens for reading and writing");
}

MachineLine CheckReadable(const QString &what, const QString &path) {
    const QString line = QString("%1 %2").arg(what, path);
    const int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Bad(line, Errno(errno));
    close(fd);
    return Ok(line, "readable");
}
#endif

// Binds the address as the servers do (their address reuse, so that on
// POSIX a port in TIME_WAIT counts as free) and lets it go again.
MachineLine CheckPort(const QString &what, const QString &host, int port) {
#ifdef _WIN32
    constexpr int kInUse = WSAEADDRINUSE, kDenied = WSAEACCES;
#else
    constexpr int kInUse = EADDRINUSE, kDenied = EACCES;
#endif
    const QString line = QString("%1 %2:%3").arg(what, host).arg(port);
    if (port == 0) return Ok(line, "a free port is picked at start");
    if (!fbplatform::StartSockets()) return Bad(line, "cannot start Windows sockets");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const QByteArray service = QByteArray::number(port);
    const int rc = getaddrinfo(host.isEmpty() ? nullptr : host.toUtf8().constData(), service.constData(),
                               &hints, &found);
    if (rc != 0) return Bad(line, QString::fromLocal8Bit(gai_strerror(rc)));
    int error = 0;
    for (addrinfo *a = found; a; a = a->ai_next) {
        const fbplatform::SocketHandle s =
            fbplatform::OpenSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == fbplatform::kNoSocket) {
            error = fbplatform::SocketError();
            continue;
        }
        fbplatform::SetListenAddressReuse(s);
        const bool bound = bind(s, a->ai_addr, static_cast<socklen_t>(a->ai_addrlen)) == 0;
        error = bound ? 0 : fbplatform::SocketError();
        fbplatform::CloseSocket(s);
        if (bound) break;
    }
    freeaddrinfo(found);
    if (error == kInUse) return Bad(line, "in use by another program (fbgate already running?)");
    if (error == kDenied && port < 1024)
        return Bad(line,
                   "permission denied: a port below 1024 needs CAP_NET_BIND_SERVICE (the unit grants it)");
    if (error) return Bad(line, QString::fromLocal8Bit(fbplatform::SocketErrorText(error).c_str()));
    return Ok(line, "free");
}

} // namespace

QList<MachineLine> CheckMachine(const GateConfig &c) {
    QList<MachineLine> lines;
    if (c.link.kind == LinkKind::Serial) lines.append(CheckSerial(c.link.serial.device));
    if (!c.historySettings.path.isEmpty()) lines.append(CheckHistory(c.historySettings.path));
    if (c.mqtt) {
        if (!c.mqttSettings.caFile.isEmpty())
            lines.append(CheckReadable("mqtt.ca_file", c.mqttSettings.caFile));
        if (!c.mqttSettings.certFile.isEmpty())
            lines.append(CheckReadable("mqtt.cert_file", c.mqttSettings.certFile));
        if (!c.mqttSettings.keyFile.isEmpty())
            lines.append(CheckReadable("mqtt.key_file", c.mqttSettings.keyFile));
    }
    if (c.modbus) lines.append(CheckPort("modbus.listen", c.modbusSettings.host, c.modbusSettings.port));
    if (c.http) lines.append(CheckPort("http.listen", c.httpSettings.host, c.httpSettings.port));
    return lines;
}

} // namespace fbgate
