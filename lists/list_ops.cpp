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
    if (areaType == AreaDRC) {
        constexpr int first = fatek::Area(AreaDRC).firstNumber;
        return n >= first ? n - first : -1;
    }
    return n;
}

namespace {

// Whether two write entries may change a common element. Each is taken to
// cover at least one element from its start and at most `count` (a point
// write changes one point, a counter write count / 2 counters), so the test
// errs on the side of an overlap.
bool MayOverlap(const VarInfo &a, const VarInfo &b) {
    if (a.station != b.station || a.areaType != b.areaType) return false;
    const int64_t aEnd = static_cast<int64_t>(a.startIndex) + std::max(a.count, 1);
    const int64_t bEnd = static_cast<int64_t>(b.startIndex) + std::max(b.count, 1);
    return a.startIndex < bEnd && b.startIndex < aEnd;
}

// The pending entry (never the head) a filtered write of `entry` takes the
// place of, or -1 when it needs a new one.
int PendingTarget(const RecordList<VarInfo> &list, const VarInfo &entry) {
    for (int i = 1; i < list.size(); ++i) {
        const VarInfo &e = list.at(i);
        if (e.station == entry.station && e.areaType == entry.areaType && e.startIndex == entry.startIndex &&
            e.count == entry.count)
            return i;
    }
    return -1;
}

} // namespace

int AppendWriteEntry(RecordList<VarInfo> &list, const VarInfo &entry, int direct) {
    if (direct == 1 || list.size() <= 1) {
        list.append(entry);
        return list.size();
    }
    const int i = PendingTarget(list, entry);
    if (i >= 0) {
        // In place only while no later (so older) pending write overlaps
        // it; else the newer values would be overwritten by that one.
        bool later = false;
        for (int j = i + 1; j < list.size() && !later; ++j)
            later = MayOverlap(list.at(j), entry);
        if (later) list.moveToEnd(i);
        list.at(later ? list.size() - 1 : i) = entry;
        return list.size();
    }
    if (list.size() < kListEntryLimit) list.append(entry);
    return list.size();
}

bool AppendWriteEntries(RecordList<VarInfo> &list, const std::vector<VarInfo> &pieces) {
    // The pieces of one write name different elements, so none of them
    // takes the place of another: the new entries they need are those of
    // the pieces without a pending target in the list as it is now.
    int needed = 0;
    for (const VarInfo &p : pieces)
        needed += PendingTarget(list, p) < 0 ? 1 : 0;
    if (list.size() + needed > kListEntryLimit) return false;
    for (const VarInfo &p : pieces)
        AppendWriteEntry(list, p, 0);
    return true;
}

int64_t ClipToUnit(int areaType, int idx, int64_t count) {
    const int room = UnitsOnPlc(areaType, idx);
    if (room == INT_MAX) return count;
    if (room < 0) return 0;
    return count < room ? count : room;
}

void AppendWordReads(int areaType, int start, int words, std::vector<std::pair<int, int>> &out) {
    const WordRead r = WordReadOnPlc(start, words, PlcAreaElements(areaType));
    out.emplace_back(r.start, r.words);
    if (r.tailStart >= 0) out.emplace_back(r.tailStart, 1);
}

OnceReadCheck PrepareOnceRead(VarInfo &entry, const ListSettings &settings, OnceReadPlan &plan) {
    const int idx = AddressToIndex(entry.areaType, entry.addressText);
    // A station no frame can carry is refused like an invalid address.
    if (idx < 0 || (settings.perVarStation && !IsStation(entry.station)))
        return OnceReadCheck::InvalidAddress;
    entry.extra1 = 0;
    entry.extra2 = 0;
    if (!settings.perVarStation) entry.station = settings.defaultStation;

    const int64_t m = settings.Units();
    plan = OnceReadPlan();
    // Nothing to read, or nothing of it on the PLC: the request cannot be served.
    if (entry.count <= 0 || UnitsOnPlc(entry.areaType, idx) < 0) return OnceReadCheck::Unreadable;
    const int64_t count = ClipToUnit(entry.areaType, idx, entry.count);
    const int area = entry.areaType;
    const BlockGeometry g = ReadBlockGeometry(area, idx, count, m, settings.perVarStation);
    plan.start = IsAreaType(area) ? g.start : entry.startIndex;
    plan.step = g.step;
    plan.units = g.units;
    plan.blockUnits = static_cast<int>(g.per);
    plan.countScale = g.countScale;
    if (IsBitArea(area)) {
        plan.areaPoints = PlcAreaElements(area);
        // No 8-point group beyond the area's last point.
        if (settings.perVarStation)
            plan.units = std::min<int64_t>(plan.units, (plan.areaPoints - plan.start + 7) / 8);
    }
    return OnceReadCheck::Planned;
}

std::vector<std::pair<int, int>> OnceReadBlocks(const OnceReadPlan &plan) {
    std::vector<std::pair<int, int>> out;
    if (plan.units <= 0) return out;
    const int64_t per = plan.blockUnits;
    const int64_t blocks = (plan.units + per - 1) / per;
    // More blocks than a list may hold can never be queued whole.
    if (blocks > kListEntryLimit) return out;
    for (int64_t k = 0; k < blocks; ++k) {
        const int64_t start = plan.start + k * plan.step;
        if (start > INT_MAX) break;
        const int64_t units = (k == blocks - 1) ? plan.units - k * per : per;
        if (plan.areaPoints > 0) {
            const WordRead r =
                WordReadOnPlc(static_cast<int>(start), static_cast<int>(units), plan.areaPoints);
            // A block moved back onto the one before it adds nothing.
            if (out.empty() || out.back() != std::make_pair(r.start, r.words))
                out.emplace_back(r.start, r.words);
            if (r.tailStart >= 0) out.emplace_back(r.tailStart, 1);
        } else {
            out.emplace_back(static_cast<int>(start), static_cast<int>(units * plan.countScale));
        }
    }
    return out;
}

int AppendOnceReadBlocks(RecordList<VarInfo> &list, VarInfo &entry, const OnceReadPlan &plan, bool &queued) {
    const std::vector<std::pair<int, int>> blocks = OnceReadBlocks(plan);
    queued = !blocks.empty();
    if (blocks.empty()) return list.size();
    const auto queuedAlready = [&](int start, int count) {
        for (int i = 0; i < list.size(); ++i) {
            const VarInfo &e = list.at(i);
            if (e.ownerId == entry.ownerId && e.ownerItem == entry.ownerItem && e.station == entry.station &&
                e.areaType == entry.areaType && e.startIndex == start && e.count == count)
                return true;
        }
        return false;
    };
    std::vector<bool> fresh(blocks.size());
    int added = 0;
    for (size_t k = 0; k < blocks.size(); ++k) {
        fresh[k] = !queuedAlready(blocks[k].first, blocks[k].second);
        added += fresh[k] ? 1 : 0;
    }
    // The record is the working copy of every block: it ends up holding the
    // last one, also when the request is not queued.
    if (list.size() + added > kListEntryLimit) {
        queued = false;
    } else {
        for (size_t k = 0; k < blocks.size(); ++k) {
            if (!fresh[k]) continue;
            entry.startIndex = blocks[k].first;
            entry.count = blocks[k].second;
            list.append(entry);
        }
    }
    entry.startIndex = blocks.back().first;
    entry.count = blocks.back().second;
    return list.size();
}

} // namespace fatek
