#include "host/poll/poller.h"

#include <QList>
#include <QMutex>
#include <algorithm>
#include <map>
#include <set>

namespace fbpoll {
namespace {

// ownerItem values that tell fbpoll's requests apart from each other and
// from the cyclic entries (kCyclicItem).
constexpr int kWriteItemBase = 1000;
constexpr int kReadBackItemBase = 2000;
constexpr int kOnceItemBase = 3000;

} // namespace

Poller::Poller(const DriverApi &api, Exchanger &exchanger, Transport &link, const PollConfig &config)
    : api_(api), ex_(exchanger), link_(link), config_(config),
      session_(api, [this](int ownerItem, int status) { Callback(ownerItem, status); }) {
    // The stations the run talks to: one of them becomes the default
    // station; more than one makes every variable carry its own.
    std::set<int> stations;
    for (const Tag &t : config_.tags)
        stations.insert(t.station ? t.station : config_.defaultStation);
    for (const WriteSpec &w : config_.writes)
        stations.insert(w.tag.station ? w.tag.station : config_.defaultStation);
    SessionSettings settings;
    settings.defaultStation = config_.defaultStation;
    settings.maxUnitsPerFrame = config_.maxUnitsPerFrame;
    settings.retryLimit = config_.retryLimit;
    settings.linkId = config_.linkId;
    session_.Configure(stations, settings);

    for (const Tag &t : config_.tags) {
        TagValues v;
        v.tag = t;
        v.station = EffectiveStation(t);
        v.values.fill(0, t.count);
        v.known.fill(false, t.count);
        v.why = NotReadYetText();
        cyclic_.tags.append(v);
        addresses_.append(QString::number(t.first));
    }
}

Poller::~Poller() = default;

void Poller::Start() {
    session_.Start();
    startMs_ = link_.NowMs();
}

// Runs inside DataCom: reading the image is allowed here, queuing is not.
void Poller::Callback(int ownerItem, int status) {
    for (Pending &p : pending_) {
        if (p.ownerItem != ownerItem || p.status != kNotCalledBack) continue;
        p.status = status;
        p.values = Read(p.tag);
    }
}

TagValues Poller::Read(const Tag &tag) {
    TagValues v;
    v.tag = tag;
    v.station = EffectiveStation(tag);
    QString address = QString::number(tag.first);
    v.values.resize(std::max(0, tag.count));
    session_.ReadImage(tag, v.station, address, readBuffer_, v.values.data());
    v.known.fill(true, v.values.size());
    v.status = TagValues::Ok;
    return v;
}

void Poller::Drain(const std::function<void(const ExchangeStep &)> &onStep) {
    int idle = 0;
    while (idle < 2 && !Stopped()) {
        const ExchangeStep s = ex_.Step();
        if (s.kind == ExchangeStep::Idle) {
            ++idle;
            continue;
        }
        idle = 0;
        onStep(s);
    }
}

void Poller::QueueOnce(int ownerItem, const Tag &tag) {
    pending_.append(Pending{ownerItem, tag, kNotCalledBack, TagValues(), QString()});
    if (!session_.QueueOnceRead(ownerItem, tag, EffectiveStation(tag))) {
        pending_.last().status = CallbackAbandoned;
        pending_.last().why = "not accepted by the driver";
    }
}

TagValues Poller::Finish(const Pending &p) {
    if (p.status == CallbackDone) return p.values;
    TagValues v;
    v.tag = p.tag;
    v.station = EffectiveStation(p.tag);
    v.values.fill(0, p.tag.count);
    v.known.fill(false, p.tag.count);
    v.status = TagValues::Never;
    // CallbackAbandoned: a block of it was refused or abandoned, or another
    // request's abandonment purged it. A read never called back is
    // reported as purged.
    v.why = !p.why.isEmpty()             ? p.why
            : p.status == kNotCalledBack ? QString("dropped after another request was abandoned")
                                         : QString("abandoned");
    return v;
}

QVector<WriteReport> Poller::RunWrites() {
    QVector<WriteReport> reports;
    for (int i = 0; i < config_.writes.size() && !Stopped(); ++i) {
        const WriteSpec &w = config_.writes[i];
        WriteReport r;
        r.write = w;
        r.station = EffectiveStation(w.tag);
        const int item = kWriteItemBase + i;
        // The write list is empty here (the last write has been drained),
        // so its size tells how many pieces the write was cut into.
        r.pieces = std::max(0, session_.Write(w.tag, r.station, w.values, item));
        if (r.pieces == 0) r.why = "not accepted by the driver";

        // Every piece ends: ResultDone, refused or abandoned (a failure
        // code), or dropped with the pending list when another piece is
        // abandoned.
        Drain([&](const ExchangeStep &s) {
            const bool mine = s.result.requestKind == RequestWrite && s.result.ownerItem == item;
            if (s.kind == ExchangeStep::Abandoned) {
                ++failedRequests_;
                if (mine && r.why.isEmpty()) r.why = AbandonedText(s.outcome, s.plcError, s.tries);
            } else if (s.kind == ExchangeStep::Completed && mine && s.resultCode == ResultDone) {
                ++r.piecesDone;
            }
        });
        r.written = r.pieces > 0 && r.piecesDone == r.pieces;
        if (!r.written && r.why.isEmpty()) r.why = "dropped after another request was abandoned";

        // Only now, with nothing of the write left in the driver, does the
        // read-back go out: it sees what the PLC holds after the write.
        pending_.clear();
        QueueOnce(kReadBackItemBase + i, w.tag);
        Drain([&](const ExchangeStep &s) {
            if (s.kind != ExchangeStep::Abandoned) return;
            ++failedRequests_;
            if (s.result.ownerItem == pending_[0].ownerItem && pending_[0].why.isEmpty())
                pending_[0].why = AbandonedText(s.outcome, s.plcError, s.tries);
        });
        r.values = Finish(pending_[0]);
        r.readBack = pending_[0].status == CallbackDone;
        if (!r.readBack) {
            ++lostReads_;
            if (r.why.isEmpty()) r.why = "read-back: " + r.values.why;
        } else {
            for (int e = 0; e < w.values.size() && e < r.values.values.size(); ++e) {
                const QVector<int64_t> one{w.values[e]};
                Tag single = w.tag;
                single.count = 1;
                // The written value as the PLC stores it (its width, unsigned).
                const uint32_t asStored = DecodeValues(single, EncodeValues(single, one)).value(0);
                if (r.values.values[e] != asStored) r.differs.append(e);
            }
        }
        pending_.clear();
        reports.append(r);
    }
    return reports;
}

Snapshot Poller::RunOnce() {
    pending_.clear();
    for (int i = 0; i < config_.tags.size(); ++i)
        QueueOnce(kOnceItemBase + i, config_.tags[i]);
    Drain([&](const ExchangeStep &s) {
        if (s.kind != ExchangeStep::Abandoned) return;
        ++failedRequests_;
        for (Pending &p : pending_)
            if (p.ownerItem == s.result.ownerItem && p.why.isEmpty())
                p.why = AbandonedText(s.outcome, s.plcError, s.tries);
    });

    Snapshot snap;
    snap.timeMs = link_.NowMs() - startMs_;
    for (const Pending &p : pending_) {
        if (p.status != CallbackDone) ++lostReads_;
        snap.tags.append(Finish(p));
    }
    pending_.clear();
    return snap;
}

void Poller::RunCycles(const std::function<void(const Snapshot &)> &onCycle) {
    // Each station's neighbouring tags go to the driver as merged blocks.
    std::vector<PlanInput> inputs;
    for (int i = 0; i < config_.tags.size(); ++i)
        inputs.push_back(PlanInput{config_.tags[i], EffectiveStation(config_.tags[i]), i});
    PlanRules rules;
    rules.maxUnitsPerFrame = session_.Info().maxUnitsPerFrame;
    rules.perVarStation = PerVarStation();
    rules.merge = config_.merge;
    plan_ = ReadPlan(inputs, rules);
    QList<ReadVarItem> items = plan_.Items();
    planned_ = api_.ReCreatReadVarList(&items);
    if (planned_ <= 0) return;

    // Per tag and element, what this cycle did to it: 0 not served yet,
    // 1 read, 2 its request was abandoned (why[] says why).
    QVector<TagValues> &state = cyclic_.tags;
    std::vector<std::vector<char>> done(state.size());
    std::vector<QString> why(state.size());
    const auto clear = [&] {
        for (int i = 0; i < state.size(); ++i) {
            done[i].assign(state[i].values.size(), 0);
            why[i].clear();
        }
    };
    clear();
    int handled = 0;
    int cyclesNow = 0;
    double cycleStart = link_.NowMs();
    int idle = 0;
    while (!Stopped()) {
        const ExchangeStep s = ex_.Step();
        if (s.kind == ExchangeStep::Idle) {
            // Twice in a row with a cyclic list means the driver has nothing
            // at all (or a stop came); never expected, but do not spin.
            if (++idle >= 2) link_.Pause(1);
            continue;
        }
        idle = 0;
        if (s.kind == ExchangeStep::Retry) continue;
        if (s.kind == ExchangeStep::Abandoned) ++failedRequests_;
        if (s.request.ownerItem != kCyclicItem || s.request.requestKind != RequestRead) continue;

        const char mark = s.kind == ExchangeStep::Abandoned ? 2 : 1;
        plan_.ForEachCovered(s.request, [&](int i, int from, int to) {
            char *served = done[static_cast<size_t>(i)].data();
            for (int e = from; e < to; ++e)
                served[e] = std::max(served[e], mark);
            if (mark == 2 && why[static_cast<size_t>(i)].isEmpty())
                why[static_cast<size_t>(i)] = AbandonedText(s.outcome, s.plcError, s.tries);
        });
        if (++handled < planned_) continue;

        // A full cycle: every planned entry has been served once. The tags
        // are updated in place: no copy of them is made per cycle.
        ++cyclesDone_;
        cyclic_.cycle = cyclesDone_;
        cyclic_.timeMs = link_.NowMs() - startMs_;
        for (int i = 0; i < state.size(); ++i) {
            TagValues &v = state[i];
            fresh_.resize(static_cast<size_t>(std::max(0, v.tag.count)));
            session_.ReadImage(v.tag, v.station, addresses_[i], readBuffer_, fresh_.data());
            bool all = true, allKnown = true;
            const int n = v.values.size();
            uint32_t *values = v.values.data();
            bool *known = v.known.data();
            const char *served = done[i].data();
            for (int e = 0; e < n; ++e) {
                if (served[e] == 1) {
                    values[e] = e < v.tag.count ? fresh_[static_cast<size_t>(e)] : 0u;
                    known[e] = true;
                } else {
                    all = false;
                }
                allKnown = allKnown && known[e];
            }
            if (all) {
                v.status = TagValues::Ok;
                if (!v.why.isNull()) v.why.clear();
            } else {
                v.status = allKnown ? TagValues::Stale : TagValues::Never;
                v.why = why[i].isEmpty() ? NotReadYetText() : why[i];
            }
        }
        onCycle(cyclic_);
        clear();
        handled = 0;
        if (config_.cycles > 0 && ++cyclesNow >= config_.cycles) return;

        // Back to back (no interval): no clock to read, no pause.
        if (config_.intervalMs <= 0) continue;
        const double left = config_.intervalMs - (link_.NowMs() - cycleStart);
        for (double waited = 0; waited < left && !Stopped(); waited += 50)
            link_.Pause(static_cast<int>(std::min(50.0, left - waited)));
        cycleStart = link_.NowMs();
    }
}

} // namespace fbpoll
