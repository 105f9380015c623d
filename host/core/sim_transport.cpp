#include "host/core/sim_transport.h"

#include <QThread>
#include <algorithm>
#include <cmath>

namespace fbhost {

SimTransport::SimTransport(const fbsim::Config &config, Clock clock, double charMs)
    : sim_(config), clock_(clock), charMs_(std::max(0.0, charMs)) {}

QString SimTransport::Describe() const {
    QStringList stations;
    for (const int s : sim_.Stations())
        stations << QString::number(s);
    return QString("embedded simulator (station%1 %2)")
        .arg(stations.size() > 1 ? "s" : "", stations.join(','));
}

bool SimTransport::Open(QString *) {
    open_ = true;
    return true;
}

void SimTransport::Close() {
    open_ = false;
    input_.clear();
}

double SimTransport::NowMs() {
    return clock_ == Clock::Real ? wall_.NowMs() : virtualNow_;
}

void SimTransport::WaitUntil(double t) {
    if (clock_ == Clock::Virtual) {
        virtualNow_ = std::max(virtualNow_, t);
        return;
    }
    const double wait = t - wall_.NowMs();
    if (wait > 0) QThread::usleep(static_cast<unsigned long>(wait * 1000.0));
}

void SimTransport::AdvanceProgram() {
    const double now = NowMs();
    const int ms = static_cast<int>(std::floor(now - programTime_));
    if (ms > 0) {
        sim_.Advance(ms);
        programTime_ += ms;
    }
}

void SimTransport::Pause(int ms) {
    WaitUntil(NowMs() + std::max(0, ms));
    AdvanceProgram();
}

int SimTransport::Discard() {
    const double now = NowMs();
    int dropped = 0;
    while (!input_.empty() && input_.front().at <= now) {
        input_.pop_front();
        ++dropped;
    }
    return dropped;
}

int SimTransport::BytesInFlight() {
    return static_cast<int>(input_.size());
}

bool SimTransport::Send(const QByteArray &bytes) {
    if (!open_) return false;
    AdvanceProgram();
    // The request takes the line for its own characters; the simulator
    // answers once it has the last one.
    const double sent = NowMs() + bytes.size() * charMs_;
    WaitUntil(sent);
    AdvanceProgram();
    for (const fbsim::Response &r : sim_.Feed(bytes)) {
        if (r.bytes.isEmpty()) continue;
        double t = std::max(sent + r.delayMs, lineFreeAt_);
        const double gap = r.byteByByte ? std::max(charMs_, static_cast<double>(r.byteGapMs)) : charMs_;
        for (const char c : r.bytes) {
            t += gap;
            input_.push_back({t, c});
        }
        lineFreeAt_ = t;
    }
    return true;
}

CollectResult SimTransport::Collect(QByteArray *buffer, const ReplyComplete &complete, int timeoutMs) {
    if (!open_) return CollectResult::LinkLost;
    const double deadline = NowMs() + std::max(0, timeoutMs);
    for (;;) {
        // Whatever has arrived by now is taken in one piece.
        const double now = NowMs();
        while (!input_.empty() && input_.front().at <= now) {
            buffer->append(input_.front().byte);
            input_.pop_front();
        }
        if (complete(*buffer)) return CollectResult::Complete;
        if (input_.empty() || input_.front().at > deadline) {
            WaitUntil(deadline);
            AdvanceProgram();
            return CollectResult::Timeout;
        }
        WaitUntil(input_.front().at);
    }
}

} // namespace fbhost
