#include "host/core/read_plan.h"

#include "protocol/areas.h"

#include <algorithm>
#include <cstring>

namespace fbhost {
namespace {

// A read request is STX, station (2), command (2), count (2), the element
// name and its digits, checksum (2), ETX; its reply STX, station (2),
// command (2), error character, the data, checksum (2), ETX.
constexpr int kRequestEnvelopeChars = 10;
constexpr int kReplyEnvelopeChars = 9;

int Region(int area, int element) {
    return fatek::PlcRegion(area, element - fatek::Area(area).firstNumber);
}

QString BlockText(const ReadBlock &b) {
    QString s = QString("%1%2").arg(AreaName(b.area)).arg(b.first);
    if (b.count != 1) s += QString(":%1").arg(b.count);
    return s + QString("@%1").arg(b.station);
}

} // namespace

int ReadPlan::EntryUnits(int area, int first, int count, bool perVarStation) {
    if (IsPointArea(area)) {
        // The driver's rounding: 8-point groups from a multiple of 8 (one
        // more when the end is a multiple of 8), or 16-point words.
        if (perVarStation) return ((first % 8) + count) / 8 + 1;
        return ((first % 16) + count + 15) / 16;
    }
    return area == AreaDRC ? 2 * count : count;
}

int ReadPlan::MaxElements(int area, int first, int maxUnits, bool perVarStation) {
    const int m = std::max(1, maxUnits);
    int n;
    if (IsPointArea(area))
        n = perVarStation ? 8 * m - 1 - first % 8 : 16 * m - first % 16;
    else
        n = area == AreaDRC ? m / 2 : m;
    return std::max(1, n);
}

int ReadPlan::ExchangeChars(int area, int units) {
    if (!fatek::IsAreaType(area)) return 0;
    const fatek::AreaRow &a = fatek::Area(area);
    // A counter is two of the driver's units and one unit of the reply.
    const int replyUnits = area == AreaDRC ? (units + 1) / 2 : units;
    return kRequestEnvelopeChars + static_cast<int>(std::strlen(a.name)) + a.digits + kReplyEnvelopeChars +
           a.replyChars * replyUnits;
}

std::pair<int64_t, int64_t> ReadPlan::RequestElements(const VarInfo &request, bool perVarStation) {
    const int64_t first = request.startIndex;
    if (IsPointArea(request.areaType))
        return {first, first + static_cast<int64_t>(request.count) * (perVarStation ? 8 : 16)};
    if (request.areaType == AreaDRC) {
        // startIndex counts counters from the first DRC, count 16-bit halves.
        const int64_t from = first + fatek::Area(AreaDRC).firstNumber;
        return {from, from + std::max<int64_t>(1, (static_cast<int64_t>(request.count) + 1) / 2)};
    }
    return {first, first + request.count};
}

ReadPlan::ReadPlan(const std::vector<PlanInput> &tags, const PlanRules &rules) : rules_(rules) {
    for (const PlanInput &t : tags)
        if (t.tag.count > 0) inputs_.push_back(Input{t.tag, t.station, t.index});
    std::stable_sort(inputs_.begin(), inputs_.end(), [](const Input &x, const Input &y) {
        if (x.station != y.station) return x.station < y.station;
        if (x.tag.area != y.tag.area) return x.tag.area < y.tag.area;
        if (x.tag.first != y.tag.first) return x.tag.first < y.tag.first;
        return x.tag.count > y.tag.count;
    });
    const int m = rules_.maxUnitsPerFrame;
    const bool pv = rules_.perVarStation;

    bool open = false;
    const auto add = [&](int position) {
        ReadBlock &b = blocks_.back();
        std::vector<int> &in = blockInputs_.back();
        if (!in.empty() && in.back() == position) return;
        in.push_back(position);
        b.tags.push_back(inputs_[static_cast<size_t>(position)].index);
    };
    const auto openBlock = [&](const Input &t, int first, int count) {
        ReadBlock b;
        b.station = t.station;
        b.area = t.tag.area;
        b.first = first;
        b.count = count;
        blocks_.push_back(b);
        blockInputs_.emplace_back();
        open = true;
    };
    const auto cost = [&](int area, int first, int end) {
        return ExchangeChars(area, EntryUnits(area, first, end - first, pv));
    };

    for (size_t p = 0; p < inputs_.size(); ++p) {
        const Input &t = inputs_[p];
        const int area = t.tag.area;
        const int end = t.tag.first + t.tag.count;
        if (!rules_.merge) {
            openBlock(t, t.tag.first, t.tag.count);
            add(static_cast<int>(p));
            continue;
        }
        if (open && (blocks_.back().station != t.station || blocks_.back().area != area)) open = false;
        int pos = t.tag.first;
        while (pos < end) {
            if (open) {
                ReadBlock &cur = blocks_.back();
                const int curEnd = cur.first + cur.count;
                if (end <= curEnd) { // inside the block
                    add(static_cast<int>(p));
                    break;
                }
                const int from = std::max(pos, curEnd); // the rest not read yet
                if (Region(area, from) == Region(area, cur.first)) {
                    const bool fits = end - cur.first <= MaxElements(area, cur.first, m, pv);
                    if (fits &&
                        cost(area, cur.first, end) <= cost(area, cur.first, curEnd) + cost(area, from, end)) {
                        cur.count = end - cur.first;
                        add(static_cast<int>(p));
                        break;
                    }
                    if (from == curEnd) {
                        // Touching but too long: fill the block, the rest opens the next.
                        const int full = cur.first + MaxElements(area, cur.first, m, pv);
                        if (full > curEnd) {
                            cur.count = full - cur.first;
                            add(static_cast<int>(p));
                        }
                    }
                }
                pos = std::max(from, cur.first + cur.count);
                open = false;
                continue;
            }
            const int count = std::min(end - pos, MaxElements(area, pos, m, pv));
            openBlock(t, pos, count);
            add(static_cast<int>(p));
            pos += count;
        }
    }
    for (size_t b = 0; b < blocks_.size(); ++b)
        groups_[std::make_pair(blocks_[b].station, blocks_[b].area)].push_back(static_cast<int>(b));
}

size_t ReadPlan::FirstBlockEndingAfter(const std::vector<int> &group, int64_t element) const {
    // Merged blocks of a group lie apart in ascending order, so their ends
    // ascend too; one block per tag may overlap: those are scanned whole.
    if (!rules_.merge) return 0;
    const auto it = std::partition_point(group.begin(), group.end(), [&](int b) {
        const ReadBlock &block = blocks_[static_cast<size_t>(b)];
        return static_cast<int64_t>(block.first) + block.count <= element;
    });
    return static_cast<size_t>(it - group.begin());
}

QList<ReadVarItem> ReadPlan::Items() const {
    QList<ReadVarItem> items;
    items.reserve(static_cast<int>(blocks_.size()));
    for (const ReadBlock &b : blocks_) {
        Tag t;
        t.area = static_cast<FatekAreaType>(b.area);
        t.first = b.first;
        t.count = b.count;
        t.station = b.station;
        t.text = BlockText(b);
        items.append(CyclicReadItem(t, b.station));
    }
    return items;
}

} // namespace fbhost
