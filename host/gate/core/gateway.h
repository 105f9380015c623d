// The gateway's host of the driver: one exchange thread runs the driver's
// communication cycle over the link (cyclic polling of the tags, writes,
// one-shot reads), and any thread asks it for values or writes through
// Read and Write, which return once the driver has reported the outcome.
#ifndef FBGATE_GATEWAY_H
#define FBGATE_GATEWAY_H

#include "host/core/driver_api.h"
#include "host/core/exchange.h"
#include "host/core/read_plan.h"
#include "host/core/session.h"
#include "host/core/tags.h"
#include "host/core/transport.h"
#include "host/gate/core/clock.h"
#include "host/gate/core/health.h"
#include "host/gate/core/tag_cache.h"
#include "host/gate/core/vocabulary.h"

#include <QString>
#include <QThread>
#include <QVector>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace fbgate {

// Areas a write may reach: registers, and the points Y, M and S (X are
// inputs, T and C contacts are the PLC's own).
bool WritableArea(int area);

// Figures since the start.
struct GateStats {
    fbhost::ExchangeCounters exchange; // latencies: the last few thousand
    uint64_t cycles = 0;
    uint64_t imageReads = 0;   // reads answered from the image
    uint64_t onceReads = 0;    // reads that took a one-shot request
    uint64_t writes = 0;       // writes that ended well
    uint64_t failedReads = 0;  // reads that did not end well, by any outcome
    uint64_t failedWrites = 0; // writes that did not end well
    double elapsedMs = 0;
};

class Gateway {
public:
    // The gateway's time (cycles, probes, the watchdog, request timeouts,
    // health windows, time stamps) is clock's; latencies are measured on
    // the link's own clock.
    Gateway(const fbhost::DriverApi &api, fbhost::Transport &link, const GateSettings &settings,
            const Clock &clock = SystemClock());
    ~Gateway();
    Gateway(const Gateway &) = delete;
    Gateway &operator=(const Gateway &) = delete;

    // Hands the communication record, the callback and the cyclic list to
    // the driver and starts the exchange thread.
    bool Start(QString *error);
    // Ends the exchange thread; waiting callers get Stopped.
    void Stop();
    // Replaces the tags and poll groups while running: the exchange thread
    // takes the new list between two steps, a tag that remains (same text
    // on the same station) keeps its values, quality and age, and requests
    // under way are kept. False with *why when the list cannot be taken
    // now (a tag of a station not served since the start, the gateway not
    // running, the driver planning nothing).
    bool Retag(const QVector<PollGroup> &groups, QString *why);

    // Values of a span: from the image when polled tags cover it and their
    // last reads ended well, else through a one-shot read.
    Outcome Read(const Span &span, QVector<uint32_t> *values, QString *detail = nullptr);
    // Writes through SetRegisterData and returns once every piece has ended.
    Outcome Write(const Span &span, const QVector<uint32_t> &values, QString *detail = nullptr);

    // Called on the exchange thread: a tag's values or its quality changed
    // (read, gone stale, refused, its station down or up, written).
    void SetTagListener(std::function<void(const TagState &)> f) { onTag_ = std::move(f); }
    // A station came up or went down (the exchange thread calls it).
    void SetStationListener(std::function<void(int station, bool up, const QString &why)> f) {
        onStation_ = std::move(f);
    }
    // Called on the exchange thread once a new tag list is in the cache,
    // before any news of it: fromOld gives each new tag's old index (-1
    // for a new tag); removed holds the old tags no longer polled.
    void
    SetRetagListener(std::function<void(const QVector<int> &fromOld, const QVector<TagState> &removed)> f) {
        onRetag_ = std::move(f);
    }
    void SetNotice(std::function<void(const QString &)> f) { notice_ = std::move(f); }
    void SetFrameLog(std::function<void(const fbhost::FrameEvent &)> f) { frameLog_ = std::move(f); }
    // Called on the exchange thread after every exchange step with the
    // time the step took (send to the reply's judgement).
    void SetStepListener(std::function<void(const fbhost::ExchangeStep &, double ms)> f) {
        onStep_ = std::move(f);
    }

    // The tag cache: every tag's values, quality and age, in configuration order.
    QVector<TagState> Tags() const { return cache_.Snapshot(); }
    TagState TagAt(int index) const { return cache_.At(index); }
    // Up while some station answers, down once none does, unknown before.
    StationState LinkState() const { return health_.Overall(); }
    // Every served station's health, in station order.
    QVector<StationHealth> Health() const { return health_.Snapshot(); }
    QVector<int> Stations() const { return settings_.stations; }
    GateStats Stats() const;
    const ComInfo &Info() const { return session_.Info(); }
    bool Serves(int station) const { return settings_.stations.contains(station); }

private:
    struct Job;
    void Callback(int ownerItem, int status);
    Outcome Submit(const std::shared_ptr<Job> &job);
    void Run();
    void AcceptJobs();
    void StartWrite();
    void QueueDueGroups(double now);
    void Handle(const fbhost::ExchangeStep &step);
    void Watchdog(double now);
    void FinishJob(const std::shared_ptr<Job> &job, Outcome outcome);
    void FailPending(int station);
    int StationOf(const VarInfo &request) const;
    void StationChanged(int station, bool up, const QString &why);
    void Replan();
    void Plan(const QVector<PollGroup> &groups);
    struct Retagging;
    void ApplyRetag(const std::shared_ptr<Retagging> &r);
    void QueueProbes(double now);
    bool StartRound(const std::shared_ptr<Job> &job);
    void Progress(const std::shared_ptr<Job> &job);
    void EndCycle();
    void Fold();
    bool Fresh(const Span &span) const;
    QVector<uint32_t> ReadImage(const Span &span) const;
    void Tell(const QVector<TagState> &changed) {
        if (onTag_)
            for (const TagState &t : changed)
                onTag_(t);
    }
    void Notice(const QString &text) {
        if (notice_) notice_(text);
    }

    const fbhost::DriverApi &api_;
    fbhost::Transport &link_;
    const Clock &clock_;
    GateSettings settings_;
    fbhost::Exchanger ex_;
    fbhost::DriverSession session_;
    std::function<void(const TagState &)> onTag_;
    std::function<void(int, bool, const QString &)> onStation_;
    std::function<void(const QVector<int> &, const QVector<TagState> &)> onRetag_;
    std::function<void(const QString &)> notice_;
    std::function<void(const fbhost::FrameEvent &)> frameLog_;
    std::function<void(const fbhost::ExchangeStep &, double)> onStep_;

    // Jobs handed in by callers, and the exchange thread's wake-up.
    mutable std::mutex jobsLock_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> submitted_;
    std::condition_variable done_;
    bool stopping_ = false;
    std::atomic<bool> stopFlag_{false}; // the exchange loop's: ends a wait on a down link
    // The exchange thread: a QThread, so that Qt's devices it uses (a serial
    // port's notifiers) have the event dispatcher they need.
    std::unique_ptr<QThread> thread_;
    bool running_ = false; // the exchange thread started and not yet ended; under jobsLock_
    int nextItem_ = 1;
    std::atomic<bool> pending_{false}; // submitted_ holds a request: watched without the lock
    int64_t lastProgressMs_ = 0;       // clock_: a piece or a request last ended
    std::shared_ptr<Retagging> retag_; // a new tag list handed in by Retag

    // Exchange thread only.
    std::deque<std::shared_ptr<Job>> writes_;   // waiting to go to SetRegisterData
    std::shared_ptr<Job> activeWrite_;          // its pieces are in the driver's write list
    QVector<std::shared_ptr<Job>> activeReads_; // one-shot reads queued in the driver
    fbhost::ReadPlan plan_;                     // the cyclic tags as blocks for the driver
    int planned_ = 0;                           // cyclic entries
    int handled_ = 0;                           // cyclic results of the running cycle
    bool inCycle_ = false;
    double cycleStart_ = 0, nextCycle_ = 0;
    int cyclicGroupInterval_ = 0;
    std::vector<char> cycleFailed_; // per tag
    QVector<int> cyclicTags_;       // tag indexes in the cyclic list
    struct SlowGroup {
        int intervalMs;
        QVector<int> tags;
        double due = 0;
        int outstanding = 0;
    };
    QVector<SlowGroup> slowGroups_;
    double startMs_ = 0;
    double lastFoldMs_ = 0;
    struct Probe {
        double due = 0;
        int backoffMs = 0;
        bool outstanding = false;
    };
    std::map<int, Probe> probes_; // stations that are down
    int probeItem_ = 0;           // the probe in the driver's hands, 0: none

    // Shared with callers.
    TagCache cache_;
    QVector<TagState> configured_; // the configured tags (exchange thread; replaced by a retag)
    mutable std::mutex stateLock_;
    GateStats stats_;
    HealthBook health_;
};

} // namespace fbgate

#endif
