#include "host/poller.h"

#include <QList>
#include <QMutex>
#include <algorithm>
#include <map>
#include <set>

namespace fbpoll {
namespace {

// ownerItem values that tell fbpoll's requests apart; the driver's own
// cyclic entries carry -1.
constexpr int kWriteItemBase = 1000;
constexpr int kReadBackItemBase = 2000;
constexpr int kOnceItemBase = 3000;
constexpr int kCyclicItem = -1;

// The callback is a plain function; its first argument (callbackArg) finds
// the poller it belongs to.
QMutex RegistryLock;
std::map<int, Poller *> &Registry() {
    static std::map<int, Poller *> pollers;
    return pollers;
}
int NextCallbackId() {
    static int next = 1;
    QMutexLocker lock(&RegistryLock);
    return next++;
}

} // namespace

bool RequestCovers(const VarInfo &request, bool perVarStation, const Tag &tag, int tagStation) {
    if (request.areaType != tag.area || request.station != tagStation) return false;
    int64_t first = request.startIndex, end;
    int64_t tagFirst = tag.first, tagEnd = static_cast<int64_t>(tag.first) + tag.count;
    if (IsPointArea(tag.area)) {
        end = first + static_cast<int64_t>(request.count) * (perVarStation ? 8 : 16);
    } else if (tag.area == AreaDRC) {
        // startIndex counts counters from DRC200, count 16-bit halves.
        first += 200;
        end = first + std::max<int64_t>(1, (static_cast<int64_t>(request.count) + 1) / 2);
    } else {
        end = first + request.count;
    }
    return first < tagEnd && tagFirst < end;
}

Poller::Poller(const DriverApi &api, Exchanger &exchanger, Transport &link, const PollConfig &config)
    : api_(api), ex_(exchanger), link_(link), config_(config), callbackId_(NextCallbackId()) {
    // The stations the run talks to: one of them becomes the default
    // station; more than one makes every variable carry its own.
    std::set<int> stations;
    for (const Tag &t : config_.tags)
        stations.insert(t.station ? t.station : config_.defaultStation);
    for (const WriteSpec &w : config_.writes)
        stations.insert(w.tag.station ? w.tag.station : config_.defaultStation);
    info_.maxUnitsPerFrame = std::clamp(config_.maxUnitsPerFrame, 1, 64);
    info_.defaultStation = stations.size() == 1 ? *stations.begin() : config_.defaultStation;
    info_.retryLimit = std::max(0, config_.retryLimit);
    info_.retryCount = 0;
    info_.perVarStation = stations.size() > 1 ? 1 : 0;
    info_.forwardMode = 0;
    info_.linkId = config_.linkId;
    info_.comMode = 2;
    info_.callbackArg = callbackId_;

    for (const Tag &t : config_.tags) {
        TagValues v;
        v.tag = t;
        v.station = EffectiveStation(t);
        v.values.fill(0, t.count);
        state_.append(v);
    }
}

Poller::~Poller() {
    QMutexLocker lock(&RegistryLock);
    Registry().erase(callbackId_);
}

void Poller::Start() {
    {
        QMutexLocker lock(&RegistryLock);
        Registry()[callbackId_] = this;
    }
    api_.SetComInfo(&info_);
    api_.RegistCallBackFuncIntf(&Poller::OnCallback, callbackId_);
    startMs_ = link_.NowMs();
}

int Poller::OnCallback(int32_t arg, int32_t, int32_t ownerItem, int32_t status) {
    Poller *p = nullptr;
    {
        QMutexLocker lock(&RegistryLock);
        const auto it = Registry().find(arg);
        if (it != Registry().end()) p = it->second;
    }
    if (p) p->Callback(ownerItem, status);
    return 0;
}

// Runs inside DataCom: reading the image is allowed here, queuing is not.
void Poller::Callback(int ownerItem, int status) {
    for (Pending &p : pending_) {
        if (p.ownerItem != ownerItem || p.status != 0) continue;
        p.status = status;
        p.values = Read(p.tag);
        p.values.status = status == 1 ? TagValues::Ok : TagValues::Never;
    }
}

TagValues Poller::Read(const Tag &tag) const {
    TagValues v;
    v.tag = tag;
    v.station = EffectiveStation(tag);
    QString address = QString::number(tag.first);
    QByteArray data;
    api_.GetRegisterData(nullptr, tag.area, address, v.station, data, DriverUnits(tag));
    v.values = DecodeValues(tag, data);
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
        if (s.kind == ExchangeStep::LinkDown) {
            if (ex_.GaveUp()) {
                linkFailed_ = true;
                return;
            }
            continue;
        }
        onStep(s);
    }
}

QVector<WriteReport> Poller::RunWrites() {
    QVector<WriteReport> reports;
    QVector<int> pieces, done;
    int queuedBefore = 0;
    pending_.clear();
    for (int i = 0; i < config_.writes.size(); ++i) {
        const WriteSpec &w = config_.writes[i];
        WriteReport r;
        r.write = w;
        r.station = EffectiveStation(w.tag);
        r.written = true;
        QString name = w.tag.text;
        QString address = QString::number(w.tag.first);
        QByteArray data = EncodeValues(w.tag, w.values);
        // The write list is empty before the first write and nothing is
        // served meanwhile, so its growth tells how many pieces each write
        // was cut into.
        const int queued = api_.SetRegisterData(name, w.tag.area, address, r.station, data,
                                                DriverUnits(w.tag), 0, kWriteItemBase + i);
        pieces.append(std::max(0, queued - queuedBefore));
        queuedBefore = std::max(queuedBefore, queued);
        done.append(0);
        if (queued == 0) r.written = false;

        VarInfo readBack;
        readBack.ownerId = 0;
        readBack.ownerItem = kReadBackItemBase + i;
        readBack.requestKind = 0;
        readBack.linkId = info_.linkId;
        readBack.varName = name;
        readBack.addressText = address;
        readBack.areaType = w.tag.area;
        readBack.station = r.station;
        readBack.count = DriverUnits(w.tag);
        pending_.append(Pending{readBack.ownerItem, w.tag, 0, TagValues()});
        if (api_.AddListOnceReadVar(&readBack, 0) == 0) pending_.last().status = 2;
        reports.append(r);
    }

    Drain([&](const ExchangeStep &s) {
        const int item = s.request.ownerItem - kWriteItemBase;
        const bool write = s.request.requestKind == 1 && item >= 0 && item < reports.size();
        if (s.kind == ExchangeStep::Abandoned) {
            ++failedRequests_;
            if (write) reports[item].written = false;
        } else if (s.kind == ExchangeStep::Completed && write) {
            ++done[item];
        }
    });

    for (int i = 0; i < reports.size(); ++i) {
        const Pending &p = pending_[i];
        reports[i].readBack = p.status == 1;
        reports[i].values = p.status == 1 ? p.values : Read(p.tag);
        reports[i].values.status = p.status == 1 ? TagValues::Ok : TagValues::Never;
        // Pieces purged after another request failed never went out.
        if (done[i] < pieces[i]) reports[i].written = false;
        if (!reports[i].readBack) ++lostReads_;
    }
    pending_.clear();
    return reports;
}

Snapshot Poller::RunOnce() {
    pending_.clear();
    for (int i = 0; i < config_.tags.size(); ++i) {
        const Tag &t = config_.tags[i];
        VarInfo once;
        once.ownerId = 0;
        once.ownerItem = kOnceItemBase + i;
        once.requestKind = 0;
        once.linkId = info_.linkId;
        once.varName = t.text;
        once.addressText = QString::number(t.first);
        once.areaType = t.area;
        once.station = EffectiveStation(t);
        once.count = DriverUnits(t);
        pending_.append(Pending{once.ownerItem, t, 0, TagValues()});
        if (api_.AddListOnceReadVar(&once, 0) == 0) pending_.last().status = 2;
    }
    Drain([&](const ExchangeStep &s) {
        if (s.kind == ExchangeStep::Abandoned) ++failedRequests_;
    });

    Snapshot snap;
    snap.timeMs = link_.NowMs() - startMs_;
    for (const Pending &p : pending_) {
        TagValues v = p.status == 1 ? p.values : Read(p.tag);
        v.status = p.status == 1 ? TagValues::Ok : TagValues::Never;
        // Status 2, or no callback at all when the driver dropped the read
        // with its pending list after another request failed.
        if (p.status != 1) ++lostReads_;
        snap.tags.append(v);
    }
    pending_.clear();
    return snap;
}

void Poller::RunCycles(const std::function<void(const Snapshot &)> &onCycle) {
    QList<ReadVarItem> items;
    for (const Tag &t : config_.tags) {
        ReadVarItem item;
        item.areaType = static_cast<uint8_t>(t.area);
        item.station = static_cast<uint8_t>(EffectiveStation(t));
        item.addressText = QString::number(t.first);
        item.nameText = t.text;
        item.count = DriverUnits(t);
        items.append(item);
    }
    planned_ = api_.ReCreatReadVarList(&items);
    if (planned_ <= 0) return;

    // Tags start each cycle as read; a failed request covering one marks it.
    std::vector<char> failed(state_.size(), 0);
    int handled = 0;
    int cyclesNow = 0;
    double cycleStart = link_.NowMs();
    int idle = 0;
    while (!Stopped()) {
        const ExchangeStep s = ex_.Step();
        if (s.kind == ExchangeStep::Idle) {
            // Twice in a row with a cyclic list means the driver has nothing
            // at all; never expected, but do not spin.
            if (++idle >= 2) link_.Pause(1);
            continue;
        }
        idle = 0;
        if (s.kind == ExchangeStep::LinkDown) {
            if (ex_.GaveUp()) {
                linkFailed_ = true;
                return;
            }
            continue;
        }
        if (s.kind == ExchangeStep::Retry) continue;
        if (s.kind == ExchangeStep::Abandoned) ++failedRequests_;
        if (s.request.ownerItem != kCyclicItem || s.request.requestKind != 0) continue;

        if (s.kind == ExchangeStep::Abandoned) {
            for (int i = 0; i < state_.size(); ++i) {
                if (RequestCovers(s.request, PerVarStation(), state_[i].tag, state_[i].station))
                    failed[i] = 1;
            }
        }
        if (++handled < planned_) continue;

        // A full cycle: every planned entry has been served once.
        ++cyclesDone_;
        Snapshot snap;
        snap.cycle = cyclesDone_;
        snap.timeMs = link_.NowMs() - startMs_;
        for (int i = 0; i < state_.size(); ++i) {
            TagValues &v = state_[i];
            if (failed[i]) {
                if (v.status == TagValues::Ok) v.status = TagValues::Stale;
            } else {
                v.values = Read(v.tag).values;
                v.status = TagValues::Ok;
            }
            snap.tags.append(v);
        }
        onCycle(snap);
        std::fill(failed.begin(), failed.end(), 0);
        handled = 0;
        if (config_.cycles > 0 && ++cyclesNow >= config_.cycles) return;

        const double left = config_.intervalMs - (link_.NowMs() - cycleStart);
        for (double waited = 0; waited < left && !Stopped(); waited += 50)
            link_.Pause(static_cast<int>(std::min(50.0, left - waited)));
        cycleStart = link_.NowMs();
    }
}

} // namespace fbpoll
