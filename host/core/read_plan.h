// The cyclic list as the host tools hand it to the driver: each station's
// neighbouring tags of one area merged into read blocks, and every cyclic
// result mapped back to the tags it covers.
//
// When tags name more than one station the driver plans each variable as
// it comes, one frame per variable, merging nothing; with one station it
// merges by itself. So fbpoll and fbgate merge before they hand it over,
// the same way in both modes:
//   - tags of one station and one area, by ascending first element;
//   - tags that touch or overlap join one block while it fits one frame
//     (maxUnitsPerFrame of the driver's units); the rest of a long tag
//     opens the next block;
//   - a gap of elements nobody asked for is read with the block when one
//     frame is cheaper than two: the characters the gap adds to the reply
//     are no more than one more exchange would cost (the request, and the
//     reply's envelope around its data), and the next tag then fits the
//     block whole;
//   - nothing is merged across the two regions of an area (R4167 | R5000).
// The driver's units per block (8-point groups, or 16-point words with one
// station; registers; two per 32-bit counter) are those of RequestSpan.
#ifndef FBHOST_READ_PLAN_H
#define FBHOST_READ_PLAN_H

#include "fatekfb.h"
#include "host/core/session.h"
#include "host/core/tags.h"

#include <QList>
#include <map>
#include <utility>
#include <vector>

namespace fbhost {

// One tag to poll: the tag, its effective station, and the caller's index
// for it (what ForEachCovered reports).
struct PlanInput {
    Tag tag;
    int station = 1;
    int index = 0;
};

struct PlanRules {
    int maxUnitsPerFrame = 32; // the driver's units per request frame, 1 to 64
    bool perVarStation = true; // how the driver counts point units (RequestSpan)
    bool merge = true;         // false: one block per tag, as the tags are written
};

// One block: consecutive elements of one area on one station, read by one
// variable of the cyclic list. count in elements (points, registers,
// 32-bit counters).
struct ReadBlock {
    int station = 1;
    int area = AreaD;
    int first = 0;
    int count = 1;
    std::vector<int> tags; // indexes (PlanInput::index) of the tags it covers, some elements at least
};

class ReadPlan {
public:
    ReadPlan() = default;
    ReadPlan(const std::vector<PlanInput> &tags, const PlanRules &rules);

    const std::vector<ReadBlock> &Blocks() const { return blocks_; }
    // The blocks as the driver's variable list (ReCreatReadVarList's argument).
    QList<ReadVarItem> Items() const;

    // Calls f(index, from, to) for every planned tag that a cyclic request
    // covers, with the elements [from, to) of the tag it covers. A tag that
    // spans several blocks may be reported once per block.
    template <typename F> void ForEachCovered(const VarInfo &request, F &&f) const {
        const auto group = groups_.find(std::make_pair(request.station, request.areaType));
        if (group == groups_.end()) return;
        const std::pair<int64_t, int64_t> range = RequestElements(request, rules_.perVarStation);
        for (size_t b = FirstBlockEndingAfter(group->second, range.first); b < group->second.size(); ++b) {
            const ReadBlock &block = blocks_[static_cast<size_t>(group->second[b])];
            if (block.first >= range.second) break;
            for (const int i : blockInputs_[static_cast<size_t>(group->second[b])]) {
                const Input &in = inputs_[static_cast<size_t>(i)];
                const std::pair<int, int> span =
                    RequestSpan(request, rules_.perVarStation, in.tag, in.station);
                if (span.first < span.second) f(in.index, span.first, span.second);
            }
        }
    }

    // The driver's units of one variable of `count` elements from `first`
    // (what ReadVarItem::count becomes in its cyclic entry's count).
    static int EntryUnits(int area, int first, int count, bool perVarStation);
    // The most elements from `first` that one entry of maxUnits holds.
    static int MaxElements(int area, int first, int maxUnits, bool perVarStation);
    // Characters of one read exchange of `units` units of the area: the
    // request, the reply's envelope and its data.
    static int ExchangeChars(int area, int units);
    // The elements [first, end) of an area that a cyclic request reads.
    static std::pair<int64_t, int64_t> RequestElements(const VarInfo &request, bool perVarStation);

private:
    struct Input {
        Tag tag;
        int station;
        int index;
    };
    size_t FirstBlockEndingAfter(const std::vector<int> &group, int64_t element) const;

    PlanRules rules_;
    std::vector<Input> inputs_; // by position in the plan's own order
    std::vector<ReadBlock> blocks_;
    std::vector<std::vector<int>> blockInputs_; // per block, its tags' positions in inputs_
    // (station, area) to its blocks' indexes, by ascending first element.
    std::map<std::pair<int, int>, std::vector<int>> groups_;
};

} // namespace fbhost

#endif
