#include "driver/fatek_fb_series.h"

#include "lists/planner.h"

#include <QMutexLocker>
#include <algorithm>

using namespace fatek;

// Lists, locks and the result record start empty, the counters at 0 and
// the link healthy; the image's areas are zeroed (the register image does
// so on construction).
Fatek_FB_Series::Fatek_FB_Series() = default;

Fatek_FB_Series::~Fatek_FB_Series() = default;

// ---------------------------------------------------------------------------
// Lists

int Fatek_FB_Series::AppendReadEntryLocked(const VarInfo &entry) {
    Lists.ReadVarList.append(entry);
    return Lists.ReadVarList.size();
}

int Fatek_FB_Series::AddListReadVar(const VarInfo &entry) {
    QMutexLocker lock(&ListLock);
    return AppendReadEntryLocked(entry);
}

int Fatek_FB_Series::AddListWriteVar(const VarInfo &entry, int direct) {
    QMutexLocker lock(&ListLock);
    return AppendWriteEntry(Lists.WriteVarList, entry, direct);
}

int Fatek_FB_Series::AddListOnceReadVar(VarInfo &entry, int direct) {
    if (direct == 1) {
        QMutexLocker lock(&ListLock);
        Lists.OnceReadVarList.append(entry);
        return Lists.OnceReadVarList.size();
    }
    if (!HostComInfo) return 0;
    // Address conversion and block sizes are worked out before the lock.
    OnceReadPlan plan;
    const OnceReadCheck check = PrepareOnceRead(entry, ListSettings::From(*HostComInfo), plan);
    QMutexLocker lock(&ListLock);
    bool queued = false;
    int size = Lists.OnceReadVarList.size();
    if (check == OnceReadCheck::Planned)
        size = AppendOnceReadBlocks(Lists.OnceReadVarList, entry, plan, queued);
    // A request that is not queued whole queues nothing and still gets its
    // one answer, from the exchange thread (never from inside this call).
    if (!queued && IsOwn(entry)) Lists.RefusedOnceReads.emplace_back(entry.ownerId, entry.ownerItem);
    return check == OnceReadCheck::InvalidAddress ? 0 : size;
}

int Fatek_FB_Series::ReCreatReadVarList(const QList<ReadVarItem> &items) {
    if (!HostComInfo) return 0;
    // Planning reads only the host's list and settings, so it runs before
    // the lock: the exchange thread is not held up by a large list. The
    // planned records then take the place of the old ones in one swap, and
    // the old ones are destroyed after the lock is released.
    const ListSettings settings = ListSettings::From(*HostComInfo);
    RecordList<VarInfo> planned;
    if (!items.isEmpty()) PlanReadList(items, settings, planned);

    QMutexLocker lock(&ListLock);
    Lists.ReadVarList.swap(planned);
    if (items.isEmpty()) return 0;
    Lists.CycleCounter = 0;
    HostComInfo->cycleDone = 0;
    const int size = Lists.ReadVarList.size();
    lock.unlock();
    return size;
}

// ---------------------------------------------------------------------------
// Values

int Fatek_FB_Series::GetRegisterData(int areaType, const QString &addressText, int station, QByteArray &data,
                                     int count) {
    if (!HostComInfo) return 0;
    const int index = AddressToIndex(areaType, addressText);
    if (index < 0 || UnitsInArea(areaType, index) < 0) return 0;
    // A station no frame can carry has nothing to read.
    if (HostComInfo->perVarStation != 0 && !IsStation(station)) return 0;
    Image.Lock()->ReadValues(areaType, index, station, data, count, HostComInfo->perVarStation != 0);
    return 1;
}

void Fatek_FB_Series::WriteLocalRegister(const VarInfo &request) {
    Image.Lock()->WriteLocalRegister(request, HostComInfo->perVarStation != 0);
}

int Fatek_FB_Series::SetRegisterData(const QString &varName, int areaType, const QString &addressText,
                                     int station, const QByteArray &data, int count, int ownerId,
                                     int ownerItem) {
    if (!HostComInfo) return 0;
    const ComInfo &info = *HostComInfo;
    const int index = AddressToIndex(areaType, addressText);
    if (index < 0) return 0;
    if (info.perVarStation != 0 && !IsStation(station)) return 0;
    // The image holds what its areas hold; a write to the PLC goes as far
    // as the region of the PLC's area it starts in, and one that starts
    // outside every region is not sent at all.
    const int room =
        info.comMode == ComModeToPlc ? UnitsOnPlc(areaType, index) : UnitsInArea(areaType, index);
    if (room < 0) return 0;
    count = std::min(count, room);

    VarInfo req;
    req.ownerId = ownerId;
    req.ownerItem = ownerItem;
    req.requestKind = RequestWrite;
    req.forwardMode = info.forwardMode;
    req.linkId = info.linkId;
    req.resultCode = 0;
    req.areaType = areaType;
    req.station = info.perVarStation != 0 ? station : info.defaultStation;
    req.extra1 = req.extra2 = 0;

    if (info.comMode != ComModeToPlc) {
        req.startIndex = index;
        req.count = count;
        req.payload = data;
        WriteLocalRegister(req);
        return 1;
    }
    // The texts travel with the queued entries only (the image needs none).
    req.varName = varName;
    req.addressText = addressText;

    // The pieces of the write, one frame each, made before the lock and
    // queued in order under one hold of it, whole or not at all: a write
    // the list cannot take whole is refused (nothing queued or stored).
    // While the link is down the image takes the values at once, before
    // any of their frames can be built; with a healthy link it takes them
    // when their frames are built.
    std::vector<VarInfo> pieces;
    PlanWrite(areaType, index, count, info.maxUnitsPerFrame, [&](const WritePiece &p) {
        req.startIndex = p.startIndex;
        req.count = p.count;
        req.payload = QByteArray(p.dataBytes, '\0');
        const int have = std::max(0, std::min(p.dataBytes, data.size() - p.dataOffset));
        if (have > 0) memcpy(req.payload.data(), data.constData() + p.dataOffset, static_cast<size_t>(have));
        pieces.push_back(req);
    });
    if (pieces.empty()) return 0; // X, T, C and unknown areas cannot be written
    QMutexLocker lock(&ListLock);
    if (!AppendWriteEntries(Lists.WriteVarList, pieces)) return 0;
    if (CommFailed.load(std::memory_order_relaxed)) {
        for (const VarInfo &p : pieces)
            WriteLocalRegister(p);
    }
    return Lists.WriteVarList.size();
}
