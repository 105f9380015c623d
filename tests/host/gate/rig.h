// What fbgate's tests stand on: real processes (fbsim, fbgate, a mosquitto
// broker, mbpoll, the mosquitto clients, pymodbus under /usr/bin/python3),
// each started by the test on a free loopback port and stopped by its pid.
#ifndef FBGATE_TESTS_RIG_H
#define FBGATE_TESTS_RIG_H

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <memory>

namespace gatetest {

// A child process whose output is collected as it comes.
class Child {
public:
    ~Child() { Stop(); }
    bool Start(const QString &program, const QStringList &args, QString *error);
    // Waits until a line of standard output starts with `prefix`; returns
    // the rest of that line, or an empty string after timeoutMs.
    QString WaitForLine(const QString &prefix, int timeoutMs = 10000);
    // Waits until standard error (output) holds `text`.
    bool WaitForLog(const QString &text, int timeoutMs = 10000);
    bool WaitForOutput(const QString &text, int timeoutMs = 10000);
    void Signal(int sig);
    // Writes to the process's standard input.
    void Write(const QByteArray &data);
    // Waits for the process to end by itself; false after timeoutMs.
    bool WaitForExit(int timeoutMs);
    // SIGTERM, then SIGKILL after a while; returns the exit code (-1 if killed).
    int Stop(int graceMs = 5000);
    bool Running() const { return p_ && p_->state() != QProcess::NotRunning; }
    qint64 Pid() const { return p_ ? p_->processId() : 0; }
    QString Out();
    QString Err();

private:
    std::unique_ptr<QProcess> p_;
    QString out_, err_;
};

struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
};
// Runs a program to its end; a program that is not there gives exit code
// -1 and, as err, the package to install.
ToolRun RunTool(const QString &program, const QStringList &args, int timeoutMs = 30000);
// Empty when `program` (an absolute path) can be run; otherwise a line
// naming the Debian package that brings it.
QString MissingProgram(const QString &program);

// A loopback port nobody listens on right now.
int FreePort();

// fbsim on a free TCP port with the given memory (JSON) and options.
class Fbsim {
public:
    bool Start(const QByteArray &memory, const QStringList &extra, QString *error);
    int Stop() { return child.Stop(); }
    int port = 0;    // the port to listen on; 0 picks one
    QString address; // "127.0.0.1:PORT"
    QString dumpPath;
    QJsonObject Dump(); // station 1's memory as dumped at exit
    Child child;

private:
    QTemporaryDir dir_;
};

// A mosquitto broker of the test's own.
class Broker {
public:
    bool Start(QString *error);
    int port = 0;
    QString extra; // more mosquitto.conf lines, e.g. a TLS listener of its own
    Child child;

private:
    QTemporaryDir dir_;
};

// fbgate with the given arguments (the driver of the build tree added).
class Gate {
public:
    // Waits for the Modbus server when one is asked for (--modbus, or a
    // configuration file unless modbus is false).
    bool Start(const QStringList &args, QString *error, bool modbus = true);
    int modbusPort = 0;
    Child child;
};

// Runs operations through pymodbus (tests/host/gate/modbus/modbus_client.py): one JSON
// result per operation.
QList<QJsonObject> Modbus(int port, const QList<QJsonObject> &ops, int timeoutMs = 60000);
QJsonObject Op(int fc, int address, int count, const QList<int> &values = {}, int unit = 1);

// One Modbus TCP connection that stays open, frames written by hand.
class RawModbus {
public:
    ~RawModbus();
    bool Connect(int port);
    // Function 3 of unit 1: the registers, or {-code} for an exception,
    // or {} when the connection gave no reply.
    QList<int> Read(int address, int count);

private:
    bool Receive(uint8_t *to, int n);
    int fd_ = -1;
    int tid_ = 0;
};

// A file in dir with the given contents; its path.
QString WriteFile(QTemporaryDir &dir, const QString &name, const QByteArray &text);

} // namespace gatetest

#endif
