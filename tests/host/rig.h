// What fbpoll's tests stand on: a private copy of the driver library for
// every test, fbsim as a child process with its ports read from its output,
// fbpoll as a child process, and a link that fails on request.
#ifndef FBPOLL_TESTS_RIG_H
#define FBPOLL_TESTS_RIG_H

#include "../support/frames.h"
#include "host/core/driver_api.h"
#include "host/core/exchange.h"
#include "host/core/sim_transport.h"
#include "host/poll/poller.h"

#include <QProcess>
#include <QTemporaryDir>
#include <memory>
#include <set>

namespace hosttest {

// The driver keeps one driver object per loaded library, so every test
// loads a copy of its own: no list, image or counter leaks between tests.
class FreshDriver {
public:
    FreshDriver();
    fbpoll::DriverApi api;
    QString error;

private:
    QTemporaryDir dir_;
};

// The in-process simulator on a virtual clock, the exchange loop and the
// poller, wired as fbpoll wires them.
struct SimRig {
    explicit SimRig(const fbpoll::PollConfig &poll, const fbsim::Config &sim = fbsim::Config(),
                    const fbpoll::ExchangeSettings &settings = fbpoll::ExchangeSettings(),
                    double charMs = 0.0);
    FreshDriver driver;
    fbpoll::SimTransport link;
    fbpoll::Exchanger ex;
    fbpoll::Poller poller;
    std::vector<fbpoll::FrameEvent> frames; // every frame sent and received
    QList<QByteArray> Sent() const;         // the request frames, in order
};

// fbsim as a child process. Start() returns once it has printed the lines
// for every transport asked for.
class FbsimProcess {
public:
    ~FbsimProcess() { Stop(); }
    bool Start(const QStringList &args, QString *error);
    void Stop();
    // Ends it at once with SIGKILL, as a PLC losing power would: no
    // connection is closed in order.
    void Kill();
    qint64 Pid() const { return process_ ? process_->processId() : 0; }
    QString tcp; // "127.0.0.1:PORT"
    QString udp;
    QString pty; // device path
    QString Log() const { return log_; }

private:
    std::unique_ptr<QProcess> process_;
    QString log_;
};

struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
};
// Runs the fbpoll executable to its end (at most timeoutMs).
ToolRun RunFbpoll(const QStringList &args, int timeoutMs = 30000);

// A UDP port on 127.0.0.1 that nothing listens on (bound, then let go).
uint16_t DeadUdpPort();
// CPU time (user + system) a process has used so far, in ms; -1 if unknown.
double CpuMs(qint64 pid);

// A link that breaks on request, around another link.
class FlakyLink : public fbpoll::Transport {
public:
    explicit FlakyLink(fbpoll::Transport &inner) : inner_(inner) {}
    std::set<int> failSends; // 1-based numbers of sends that break the link
    int failOpens = 0;       // opens that fail before one succeeds
    int opens = 0;
    int sends = 0;
    std::vector<int> pauses; // every Pause asked, in ms
    QList<QByteArray> sent;

    QString Describe() const override { return "flaky " + inner_.Describe(); }
    bool Open(QString *error) override;
    void Close() override { closed_ = true; }
    bool IsOpen() const override { return !closed_; }
    int Discard() override { return inner_.Discard(); }
    bool Send(const QByteArray &bytes) override;
    fbpoll::CollectResult Collect(QByteArray *buffer, const fbpoll::ReplyComplete &complete,
                                  int timeoutMs) override {
        return inner_.Collect(buffer, complete, timeoutMs);
    }
    double NowMs() override { return inner_.NowMs(); }
    void Pause(int ms) override {
        pauses.push_back(ms);
        inner_.Pause(ms);
    }
    double CharMs() const override { return inner_.CharMs(); }

private:
    fbpoll::Transport &inner_;
    bool closed_ = false;
};

using testframes::Fatek;
// A memory file for fbsim --memory.
QString WriteMemoryFile(QTemporaryDir &dir, const QByteArray &json);
// Tags from their texts; fails the test on a bad one.
QVector<fbpoll::Tag> Tags(const QStringList &texts);

} // namespace hosttest

#endif
