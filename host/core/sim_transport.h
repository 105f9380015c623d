// The simulator inside the process, reached as if over a serial line: every
// byte of a request and of its reply takes the line's character time, and a
// reply the simulator holds back arrives that much later. Bytes that arrive
// while nobody collects them wait as input, as they would in a port's buffer.
//
// Two clocks: Real waits as a real line would (the tools' embedded simulator);
// Virtual only counts the time, so that long runs against faults finish at
// once and behave the same on every machine.
#ifndef FBHOST_SIM_TRANSPORT_H
#define FBHOST_SIM_TRANSPORT_H

#include "host/core/transport.h"
#include "sim/fbsim.h"

#include <deque>

namespace fbhost {

class SimTransport : public Transport {
public:
    enum class Clock { Real, Virtual };

    // charMs: time of one character on the line (0: instantaneous).
    SimTransport(const fbsim::Config &config, Clock clock, double charMs);

    fbsim::Simulator &Sim() { return sim_; }

    QString Describe() const override;
    bool Open(QString *error) override;
    void Close() override;
    bool IsOpen() const override { return open_; }
    int Discard() override;
    bool Send(const QByteArray &bytes) override;
    CollectResult Collect(QByteArray *buffer, const ReplyComplete &complete, int timeoutMs) override;
    double NowMs() override;
    void Pause(int ms) override;
    double CharMs() const override { return charMs_; }

    // Bytes scheduled but not yet arrived, and arrived but not collected.
    int BytesInFlight();

private:
    struct Arrival {
        double at;
        char byte;
    };
    void WaitUntil(double t);
    // Runs the built-in program up to the current time.
    void AdvanceProgram();

    fbsim::Simulator sim_;
    Clock clock_;
    double charMs_;
    bool open_ = false;
    WallClock wall_;
    double virtualNow_ = 0.0;
    double programTime_ = 0.0;
    double lineFreeAt_ = 0.0; // when the last scheduled reply byte arrives
    std::deque<Arrival> input_;
};

} // namespace fbhost

#endif
