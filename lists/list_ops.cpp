#include "lists/list_ops.h"

#include <algorithm>
#include <climits>

namespace fatek {

ListSettings ListSettings::From(const ComInfo &info) {
    ListSettings s;
    s.maxUnitsPerFrame = info.maxUnitsPerFrame;
    s.defaultStation = info.defaultStation;
    s.perVarStation = info.perVarStation != 0;
    s.forwardMode = info.forwardMode;
    s.linkId = info.linkId;
    return s;
}

namespace {

// The common address text, one to nine ASCII digits and nothing else, read
// directly; whatever else the host sends goes through QString::toInt.
bool PlainDecimal(const QString &text, int &value) {
    const int length = text.size();
    if (length < 1 || length > 9) return false;
    const QChar *c = text.constData();
    int v = 0;
    for (int i = 0; i < length; ++i) {
        const unsigned d = static_cast<unsigned>(c[i].unicode()) - '0';
        if (d > 9) return false;
        v = 10 * v + static_cast<int>(d);
    }
    value = v;
    return true;
}

} // namespace

int AddressToIndex(int areaType, const QString &text) {
    int n = 0;
    if (!PlainDecimal(text, n)) {
        bool ok = false;
        n = text.toInt(&ok, 10);
        if (!ok) n = 0;
    }
    if (areaType == AreaDRC) return n >= 200 ? n - 200 : -1;
    return n;
}

int AppendWriteEntry(RecordList<VarInfo> &list, const VarInfo &entry, int direct) {
    if (direct == 1 || list.size() <= 1) {
        list.append(entry);
        return list.size();
    }
    for (int i = 1; i < list.size(); ++i) {
        VarInfo &e = list.at(i);
        if (e.station == entry.station && e.areaType == entry.areaType && e.startIndex == entry.startIndex &&
            e.count == entry.count) {
            e = entry;
            return list.size();
        }
    }
    if (list.size() < kListEntryLimit) list.append(entry);
    return list.size();
}

int64_t ClipToArea(int areaType, int idx, int64_t count) {
    const int room = UnitsInArea(areaType, idx);
    if (room == INT_MAX) return count;
    if (room < 0) return 0;
    return count < room ? count : room;
}

bool PrepareOnceRead(VarInfo &entry, const ListSettings &settings, OnceReadPlan &plan) {
    const int idx = AddressToIndex(entry.areaType, entry.addressText);
    if (idx < 0) return false;
    entry.extra1 = 0;
    entry.extra2 = 0;
    if (!settings.perVarStation) entry.station = settings.defaultStation;

    const int64_t m = settings.Units();
    plan = OnceReadPlan();
    if (UnitsInArea(entry.areaType, idx) < 0) return true; // nothing of it lies in the area
    const int64_t count = ClipToArea(entry.areaType, idx, entry.count);
    plan.blockUnits = static_cast<int>(m);
    if (entry.areaType >= AreaX && entry.areaType <= AreaC) {
        // A contact read ("44") carries at most 16 units of 16 contacts.
        const int64_t per = entry.areaType >= AreaT ? std::min<int64_t>(m, kMaxContactUnits) : m;
        plan.blockUnits = static_cast<int>(per);
        if (settings.perVarStation) {
            // 8-point groups from a multiple of 8, as the per-station table keys points.
            plan.start = idx & ~7;
            plan.units = ((idx & 7) + count) / 8 + 1;
            // ... but no group beyond the area's last point.
            plan.units = std::min<int64_t>(plan.units, (kBitAreaPoints - plan.start + 7) / 8);
            plan.step = 8 * per;
        } else {
            // The read encoders ask for 16-point words and the reply is stored
            // word by word, so blocks start at a multiple of 16 and count words
            // covering every point asked (at least one).
            plan.start = idx & ~15;
            const int64_t last = static_cast<int64_t>(idx) + (count > 0 ? count : 1) - 1;
            plan.units = (last - plan.start) / 16 + 1;
            plan.step = 16 * per;
        }
    } else if (entry.areaType == AreaDRC) {
        const int64_t perBlock = m / 2 > 0 ? m / 2 : 1; // whole counters per block
        plan.start = idx;
        plan.units = CountersFor(count);
        plan.blockUnits = static_cast<int>(perBlock);
        plan.step = perBlock;
        plan.countScale = 2;
    } else if (entry.areaType >= AreaR && entry.areaType <= AreaF) {
        plan.start = idx;
        plan.units = count;
        plan.step = m;
    } else {
        plan.start = entry.startIndex;
        plan.units = count;
        plan.step = m;
    }
    return true;
}

int AppendOnceReadBlocks(RecordList<VarInfo> &list, VarInfo &entry, const OnceReadPlan &plan) {
    if (plan.units <= 0) return list.size();
    const int64_t per = plan.blockUnits;
    const int64_t blocks = (plan.units + per - 1) / per;
    for (int64_t k = 0; k < blocks; ++k) {
        if (list.size() >= kListEntryLimit) break; // every further block would be dropped
        const int64_t start = plan.start + k * plan.step;
        if (start > INT_MAX) break;
        const int64_t units = (k == blocks - 1) ? plan.units - k * per : per;
        entry.startIndex = static_cast<int>(start);
        entry.count = static_cast<int>(units * plan.countScale);
        bool duplicate = false;
        for (int i = 0; i < list.size() && !duplicate; ++i) {
            const VarInfo &e = list.at(i);
            duplicate = e.ownerId == entry.ownerId && e.ownerItem == entry.ownerItem &&
                        e.station == entry.station && e.areaType == entry.areaType &&
                        e.startIndex == entry.startIndex && e.count == entry.count;
        }
        if (!duplicate && list.size() < kListEntryLimit) list.append(entry);
    }
    // The record is the working copy of every block: it ends up holding the
    // last one, also when a full list dropped it.
    const int64_t lastStart = plan.start + (blocks - 1) * plan.step;
    if (lastStart <= INT_MAX) {
        entry.startIndex = static_cast<int>(lastStart);
        entry.count = static_cast<int>((plan.units - (blocks - 1) * per) * plan.countScale);
    }
    return list.size();
}

} // namespace fatek
