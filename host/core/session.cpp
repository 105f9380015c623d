#include "host/core/session.h"

#include "protocol/areas.h"

#include <algorithm>
#include <csignal>
#include <map>
#include <mutex>

namespace fbhost {
namespace {

// The driver calls back a plain function; its first argument
// (callbackArg) finds the session it belongs to.
std::mutex RegistryLock;
std::map<int, DriverSession *> &Registry() {
    static std::map<int, DriverSession *> sessions;
    return sessions;
}
int NextSessionId() {
    static int next = 1;
    std::lock_guard<std::mutex> lock(RegistryLock);
    return next++;
}

std::atomic<bool> *StopFlag = nullptr;

// The first signal asks the tool to stop cleanly; a second one ends it.
void OnStopSignal(int) {
    if (StopFlag) StopFlag->store(true);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

} // namespace

DriverSession::DriverSession(const DriverApi &api, Callback onCallback)
    : api_(api), onCallback_(std::move(onCallback)), id_(NextSessionId()) {
    info_.callbackArg = id_;
}

DriverSession::~DriverSession() {
    std::lock_guard<std::mutex> lock(RegistryLock);
    Registry().erase(id_);
}

void DriverSession::Configure(const std::set<int> &stations, const SessionSettings &settings) {
    info_.maxUnitsPerFrame = std::clamp(settings.maxUnitsPerFrame, 1, kMaxUnitsPerFrame);
    info_.defaultStation = stations.size() == 1 ? *stations.begin() : settings.defaultStation;
    info_.retryLimit = std::max(0, settings.retryLimit);
    info_.retryCount = 0;
    info_.perVarStation = stations.size() > 1 ? 1 : 0;
    info_.forwardMode = FormatFatek;
    info_.linkId = settings.linkId;
    info_.comMode = ComModeToPlc;
    info_.callbackArg = id_;
}

void DriverSession::Start() {
    {
        std::lock_guard<std::mutex> lock(RegistryLock);
        Registry()[id_] = this;
    }
    api_.SetComInfo(&info_);
    api_.RegistCallBackFuncIntf(&DriverSession::OnCallback, id_);
}

int DriverSession::OnCallback(int32_t arg, int32_t, int32_t ownerItem, int32_t status) {
    DriverSession *s = nullptr;
    {
        std::lock_guard<std::mutex> lock(RegistryLock);
        const auto it = Registry().find(arg);
        if (it != Registry().end()) s = it->second;
    }
    if (s && s->onCallback_) s->onCallback_(ownerItem, status);
    return 0;
}

ReadVarItem DriverSession::CyclicItem(const Tag &tag, int station) const {
    ReadVarItem item;
    item.areaType = static_cast<uint8_t>(tag.area);
    item.station = static_cast<uint8_t>(station);
    item.addressText = QString::number(tag.first);
    item.nameText = tag.text;
    item.count = DriverUnits(tag);
    return item;
}

bool DriverSession::QueueOnceRead(int ownerItem, const Tag &tag, int station) const {
    VarInfo once;
    once.ownerId = 0;
    once.ownerItem = ownerItem;
    once.requestKind = RequestRead;
    once.linkId = info_.linkId;
    once.varName = tag.text;
    once.addressText = QString::number(tag.first);
    once.areaType = tag.area;
    once.station = station;
    once.count = DriverUnits(tag);
    return api_.AddListOnceReadVar(&once, 0) != 0;
}

int DriverSession::Write(const Tag &tag, int station, const QVector<int64_t> &values, int ownerItem) const {
    QString name = tag.text;
    QString address = QString::number(tag.first);
    QByteArray data = EncodeValues(tag, values);
    return api_.SetRegisterData(name, tag.area, address, station, data, DriverUnits(tag), 0, ownerItem);
}

void DriverSession::ReadImage(const Tag &tag, int station, QString &address, QByteArray &buffer,
                              uint32_t *values) const {
    // Zeros first: what the driver does not fill reads 0, as from an empty buffer.
    const int units = DriverUnits(tag);
    buffer.fill(0, units * (IsPointArea(tag.area) ? 1 : 2));
    api_.GetRegisterData(nullptr, tag.area, address, station, buffer, units);
    DecodeValues(tag, buffer.constData(), buffer.size(), values);
}

std::pair<int, int> RequestSpan(const VarInfo &request, bool perVarStation, const Tag &tag, int tagStation) {
    if (request.areaType != tag.area || request.station != tagStation) return {0, 0};
    int64_t first = request.startIndex, end;
    if (IsPointArea(tag.area)) {
        end = first + static_cast<int64_t>(request.count) * (perVarStation ? 8 : 16);
    } else if (tag.area == AreaDRC) {
        // startIndex counts counters from the first DRC, count 16-bit halves.
        first += fatek::Area(AreaDRC).firstNumber;
        end = first + std::max<int64_t>(1, (static_cast<int64_t>(request.count) + 1) / 2);
    } else {
        end = first + request.count;
    }
    const int64_t from = std::max<int64_t>(first, tag.first) - tag.first;
    const int64_t to = std::min<int64_t>(end, static_cast<int64_t>(tag.first) + tag.count) - tag.first;
    if (from >= to) return {0, 0};
    return {static_cast<int>(from), static_cast<int>(to)};
}

bool RequestCovers(const VarInfo &request, bool perVarStation, const Tag &tag, int tagStation) {
    const std::pair<int, int> span = RequestSpan(request, perVarStation, tag, tagStation);
    return span.first < span.second;
}

void InstallStopSignals(std::atomic<bool> *stop, bool ignoreBrokenPipe) {
    StopFlag = stop;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: blocking waits return early
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (ignoreBrokenPipe) std::signal(SIGPIPE, SIG_IGN);
}

} // namespace fbhost
