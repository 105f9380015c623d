#include "host/core/session.h"

#include "host/core/read_plan.h"

#include "protocol/areas.h"

#include <algorithm>
#include <csignal>
#include <map>
#include <mutex>
#ifdef _WIN32
#include <windows.h>
#endif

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

#ifdef _WIN32
// Windows: Ctrl+C, Ctrl+Break, closing the console, logging off or shutting
// down. The first asks the tool to stop cleanly; a second Ctrl+C ends it.
// For a close, logoff or shutdown Windows ends the process as soon as the
// handler returns, so the handler waits (up to the 5 s Windows grants) for
// the tool to finish.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    static std::atomic<int> seen{0};
    if (!StopFlag) return FALSE;
    if (seen.fetch_add(1) > 0 && (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)) return FALSE;
    StopFlag->store(true);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(4000);
    return TRUE;
}
#else
// The first signal asks the tool to stop cleanly; a second one ends it.
void OnStopSignal(int) {
    if (StopFlag) StopFlag->store(true);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}
#endif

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
    return CyclicReadItem(tag, station);
}

ReadVarItem CyclicReadItem(const Tag &tag, int station) {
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
    const std::pair<int64_t, int64_t> read = ReadPlan::RequestElements(request, perVarStation);
    const int64_t from = std::max<int64_t>(read.first, tag.first) - tag.first;
    const int64_t to =
        std::min<int64_t>(read.second, static_cast<int64_t>(tag.first) + tag.count) - tag.first;
    if (from >= to) return {0, 0};
    return {static_cast<int>(from), static_cast<int>(to)};
}

bool RequestCovers(const VarInfo &request, bool perVarStation, const Tag &tag, int tagStation) {
    const std::pair<int, int> span = RequestSpan(request, perVarStation, tag, tagStation);
    return span.first < span.second;
}

void InstallStopSignals(std::atomic<bool> *stop, bool ignoreBrokenPipe) {
    StopFlag = stop;
#ifdef _WIN32
    // Winsock raises no SIGPIPE; the console's events come to a handler.
    (void)ignoreBrokenPipe;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: blocking waits return early
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (ignoreBrokenPipe) std::signal(SIGPIPE, SIG_IGN);
#endif
}

} // namespace fbhost
