// Health per station: which stations answer, when each last did, and what
// its requests cost. A station is down after a run of abandonments of its
// own (or a few seconds of nothing but failures) and up again at its next
// good reply; while it is down only its own requests are answered at once
// and it is probed with back-off. The exchange thread reports every step;
// any thread reads a snapshot.
#ifndef FBGATE_HEALTH_H
#define FBGATE_HEALTH_H

#include "host/gate/core/clock.h"
#include "host/gate/core/gate_settings.h"
#include "host/gate/core/vocabulary.h"

#include <QString>
#include <QVector>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace fbgate {

struct StationHealth {
    int station = 0;
    StationState state = StationState::Unknown;
    qint64 lastGoodUnixMs = 0; // wall clock of the last good reply (a refusal is a reply); 0: none yet
    qint64 changedUnixMs = 0;  // when the state last changed; 0: never
    uint64_t frames = 0;       // exchanges with the station, retransmissions included
    uint64_t good = 0;         // replies the driver accepted, refusals included
    uint64_t retries = 0;      // replies refused and sent again, or none in time
    uint64_t abandonments = 0; // requests the driver gave up after its retries (refusals not counted)
    uint64_t refusals = 0;     // requests the PLC answered with an error character
    uint64_t failedFast = 0;   // requests answered at once (0B) while down
    int consecutiveAbandonments = 0;
    double latencyP50Ms = 0, latencyP99Ms = 0; // of the latest good replies; 0 without any
    QString why;                               // why it went down: "no reply", "link down", ...
};

class HealthBook {
public:
    // What a report changed.
    enum Change { Same, WentUp, WentDown };

    // Time stamps (last good reply, last change) come from clock's wall
    // time; the windows are measured in the nowMs the reports carry.
    explicit HealthBook(const HealthRules &rules = HealthRules(), const Clock &clock = SystemClock())
        : rules_(rules), clock_(clock) {}
    void Reset(const QVector<int> &stations);

    void Sent(int station);
    Change Good(int station, double nowMs, double latencyMs);
    void Retry(int station);
    Change Abandoned(int station, double nowMs, const QString &why);
    // When the line itself has gone silent (abandonments of two stations
    // or more that were not down, in a row, with no good reply of any
    // station in between, for half of downAfterMs or more), every
    // station not down yet goes down: the stations it returns.
    QVector<int> LineDown(double nowMs, const QString &why);
    void Refused(int station);
    void FailedFast(int station);

    bool IsDown(int station) const;
    // The link as a whole: up while some station is, down once every
    // station heard of is, unknown while none has been heard.
    StationState Overall() const;
    QVector<StationHealth> Snapshot() const;
    StationHealth Of(int station) const;

private:
    struct Entry {
        StationHealth h;
        double firstFailMs = -1; // first abandonment since the last good reply
        std::vector<float> latency;
        size_t next = 0;
    };
    Entry &At(int station);
    void SetState(Entry &e, StationState s);

    HealthRules rules_;
    const Clock &clock_;
    mutable std::mutex lock_;
    std::map<int, Entry> stations_;
    int lineAbandonments_ = 0;    // in a row over every station, no good reply in between
    std::vector<int> lineFailed_; // the stations of those abandonments
    double lineFirstFailMs_ = -1; // the first of them
};

} // namespace fbgate

#endif
