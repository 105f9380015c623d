#include "host/gate/core/health.h"

#include <algorithm>

namespace fbgate {
namespace {

// Latencies kept per station for the percentiles.
constexpr size_t kLatencyKept = 1024;

double Percentile(std::vector<float> v, double p) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

} // namespace

void HealthBook::Reset(const QVector<int> &stations) {
    std::lock_guard<std::mutex> lock(lock_);
    stations_.clear();
    for (const int s : stations)
        stations_[s].h.station = s;
}

HealthBook::Entry &HealthBook::At(int station) {
    Entry &e = stations_[station];
    e.h.station = station;
    return e;
}

void HealthBook::SetState(Entry &e, StationState s) {
    e.h.state = s;
    e.h.changedUnixMs = clock_.WallMs();
}

void HealthBook::Refused(int station) {
    std::lock_guard<std::mutex> lock(lock_);
    ++At(station).h.refusals;
}

void HealthBook::Sent(int station) {
    std::lock_guard<std::mutex> lock(lock_);
    ++At(station).h.frames;
}

HealthBook::Change HealthBook::Good(int station, double, double latencyMs) {
    std::lock_guard<std::mutex> lock(lock_);
    Entry &e = At(station);
    ++e.h.good;
    lineAbandonments_ = 0;
    lineFailed_.clear();
    lineFirstFailMs_ = -1;
    e.h.lastGoodUnixMs = clock_.WallMs();
    e.h.consecutiveAbandonments = 0;
    e.firstFailMs = -1;
    if (e.latency.size() < kLatencyKept) {
        e.latency.push_back(static_cast<float>(latencyMs));
    } else {
        e.latency[e.next] = static_cast<float>(latencyMs);
        e.next = (e.next + 1) % kLatencyKept;
    }
    if (e.h.state == StationState::Up) return Same;
    SetState(e, StationState::Up);
    e.h.why.clear();
    return WentUp;
}

void HealthBook::Retry(int station) {
    std::lock_guard<std::mutex> lock(lock_);
    ++At(station).h.retries;
}

HealthBook::Change HealthBook::Abandoned(int station, double nowMs, const QString &why) {
    std::lock_guard<std::mutex> lock(lock_);
    Entry &e = At(station);
    ++e.h.abandonments;
    ++e.h.consecutiveAbandonments;
    // A probe of a station that is down says nothing new about the line.
    if (e.h.state != StationState::Down) {
        ++lineAbandonments_;
        if (lineFirstFailMs_ < 0) lineFirstFailMs_ = nowMs;
        if (std::find(lineFailed_.begin(), lineFailed_.end(), station) == lineFailed_.end())
            lineFailed_.push_back(station);
    }
    if (e.firstFailMs < 0) e.firstFailMs = nowMs;
    if (e.h.state == StationState::Down) return Same;
    if (e.h.consecutiveAbandonments < rules_.downAfterAbandonments &&
        nowMs - e.firstFailMs < rules_.downAfterMs)
        return Same;
    SetState(e, StationState::Down);
    e.h.why = why;
    return WentDown;
}

QVector<int> HealthBook::LineDown(double nowMs, const QString &why) {
    std::lock_guard<std::mutex> lock(lock_);
    QVector<int> down;
    // Half the time a station alone needs: a line that answers, but slowly
    // for a moment, keeps its stations.
    if (lineAbandonments_ < rules_.downAfterAbandonments || lineFailed_.size() < 2 ||
        nowMs - lineFirstFailMs_ < rules_.downAfterMs / 2.0)
        return down;
    for (auto &kv : stations_) {
        Entry &e = kv.second;
        if (e.h.state == StationState::Down) continue;
        SetState(e, StationState::Down);
        e.h.why = why;
        down.append(kv.first);
    }
    return down;
}

void HealthBook::FailedFast(int station) {
    std::lock_guard<std::mutex> lock(lock_);
    ++At(station).h.failedFast;
}

bool HealthBook::IsDown(int station) const {
    std::lock_guard<std::mutex> lock(lock_);
    const auto it = stations_.find(station);
    return it != stations_.end() && it->second.h.state == StationState::Down;
}

StationState HealthBook::Overall() const {
    std::lock_guard<std::mutex> lock(lock_);
    bool heard = false;
    for (const auto &kv : stations_) {
        if (kv.second.h.state == StationState::Up) return StationState::Up;
        heard = heard || kv.second.h.state == StationState::Down;
    }
    return heard ? StationState::Down : StationState::Unknown;
}

QVector<StationHealth> HealthBook::Snapshot() const {
    std::lock_guard<std::mutex> lock(lock_);
    QVector<StationHealth> out;
    for (const auto &kv : stations_) {
        StationHealth h = kv.second.h;
        h.latencyP50Ms = Percentile(kv.second.latency, 0.50);
        h.latencyP99Ms = Percentile(kv.second.latency, 0.99);
        out.append(h);
    }
    return out;
}

StationHealth HealthBook::Of(int station) const {
    for (const StationHealth &h : Snapshot())
        if (h.station == station) return h;
    StationHealth none;
    none.station = station;
    return none;
}

} // namespace fbgate
