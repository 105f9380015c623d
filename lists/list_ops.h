// Entry operations of the three request lists. The caller (the driver)
// holds its list lock around the list work; nothing here locks.
#ifndef FATEKFB_LISTS_LIST_OPS_H
#define FATEKFB_LISTS_LIST_OPS_H

#include "fatekfb.h"
#include "image/areas.h"
#include "lists/record_list.h"
#include "protocol/areas.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace fatek {

// Filtered paths never let a list grow past this many entries.
constexpr int kListEntryLimit = 1024;

// Units of 16 contacts one contact read carries: its count field holds
// 256 contacts at most ("00").
constexpr int kMaxContactUnits = 16;

// The ComInfo settings the list operations and the planner read, taken once.
struct ListSettings {
    int maxUnitsPerFrame = 1; // used as at least 1 wherever it bounds or divides
    int defaultStation = 0;
    bool perVarStation = false;
    int forwardMode = 0;
    int linkId = 0;

    static ListSettings From(const ComInfo &info);
    int Units() const { return maxUnitsPerFrame < 1 ? 1 : maxUnitsPerFrame; }
};

// Converts an address text into an element index. DRC numbers start at
// counter 200 (index 0) and a lower number gives -1; for every other area
// the decimal value is returned as it is, a non-number as 0.
int AddressToIndex(int areaType, const QString &text);

// Queues a write: the direct path (direct == 1), or a list of at most one
// entry, appends; otherwise a pending entry (never the head, which may be
// in flight) for the same station, area, start and count takes the new
// write in place, unless a later pending entry overlaps it: that older
// entry would then be sent after the newer values, so the matched entry
// goes and the write is appended. Without a match the write is appended
// while the list has room. Returns the list size after the call.
int AppendWriteEntry(RecordList<VarInfo> &list, const VarInfo &entry, int direct);

// Queues the pieces of one write through the filtered path, whole or not at
// all: when the new entries they need (a piece that takes a pending entry's
// place needs none) do not all fit under the list limit, nothing is queued
// and false is returned.
bool AppendWriteEntries(RecordList<VarInfo> &list, const std::vector<VarInfo> &pieces);

// DRC requests are planned in whole counters: c 16-bit units need
// ceil(c / 2) counters, none for c <= 0.
inline int64_t CountersFor(int64_t units) {
    return units > 0 ? (units + 1) / 2 : 0;
}

// How a read of `count` host units from element `idx` is cut into blocks
// of one frame each, the same for one-shot reads and for the per-station
// cyclic list. Point areas count blocks in units of 16 points: with one
// default station from a multiple of 16, with per-variable stations from a
// multiple of 8 (the per-station table keys 8-point groups) in 8-point
// groups, one more than the points strictly need. Contact reads carry at
// most kMaxContactUnits units; DRC blocks hold whole counters.
struct BlockGeometry {
    int64_t start = 0;  // first block's startIndex
    int64_t step = 0;   // startIndex distance between blocks
    int64_t units = 0;  // units to cover, in block units
    int64_t per = 1;    // block units of a full block
    int countScale = 1; // entry count per block unit (DRC: 2 per counter)
};
inline BlockGeometry ReadBlockGeometry(int areaType, int idx, int64_t count, int64_t unitsPerFrame,
                                       bool perVarStation) {
    const int64_t m = unitsPerFrame < 1 ? 1 : unitsPerFrame;
    BlockGeometry g;
    g.start = idx;
    g.units = count;
    g.per = m;
    g.step = m;
    if (IsBitArea(areaType)) {
        // A contact read ("44") carries at most 16 units of 16 contacts.
        if (Area(areaType).contacts) g.per = std::min<int64_t>(m, kMaxContactUnits);
        if (perVarStation) {
            g.start = idx & ~7;
            g.units = ((idx & 7) + count) / 8 + 1;
            g.step = 8 * g.per;
        } else {
            // The read encoders ask for 16-point words and the reply is
            // stored word by word: blocks start at a multiple of 16 and
            // count words covering every point asked.
            g.start = idx & ~15;
            g.units = (static_cast<int64_t>(idx) + count - 1 - g.start) / 16 + 1;
            g.step = 16 * g.per;
        }
    } else if (areaType == AreaDRC) {
        g.per = m / 2 > 0 ? m / 2 : 1; // whole counters per block
        g.units = CountersFor(count);
        g.step = g.per;
        g.countScale = 2;
    }
    return g;
}

// One-shot reads are cut into blocks that one frame carries. Prepare fills
// the plan (and the working fields of `entry`) without touching the list.
enum class OnceReadCheck {
    Planned,        // the plan holds the request's blocks
    InvalidAddress, // the address text names no element, or the station none
    Unreadable,     // nothing of it can be read: a count below one, or a start outside the PLC's area
};
struct OnceReadPlan {
    int64_t start = 0;  // first block's startIndex
    int64_t step = 0;   // startIndex distance between blocks
    int64_t units = 0;  // total units to cover, in block units
    int blockUnits = 1; // units of a full block
    int countScale = 1; // entry count = block units x countScale (DRC: 2 per counter)
    int areaPoints = 0; // point areas: points of the area on the PLC (reads are fitted inside)
};
OnceReadCheck PrepareOnceRead(VarInfo &entry, const ListSettings &settings, OnceReadPlan &plan);

// The (startIndex, count) of every block of a prepared one-shot read, in
// order; a point read that would run past the area's last point is moved
// or cut to end on it. None when the read needs more blocks than a list
// may hold.
std::vector<std::pair<int, int>> OnceReadBlocks(const OnceReadPlan &plan);

// Appends the blocks of a prepared one-shot read, skipping blocks already
// queued for the same owner, station, area, start and count. The request is
// queued whole or not at all: when its new blocks do not all fit under the
// list limit nothing is appended and `queued` is false. `entry` ends up
// holding the last block. Returns the list size after the call.
int AppendOnceReadBlocks(RecordList<VarInfo> &list, VarInfo &entry, const OnceReadPlan &plan, bool &queued);

// A request of `count` host units from `idx`, cut at the end of its area on
// the PLC (points, registers, or 16-bit units for DRC): the PLC refuses
// what lies beyond. Area types without an area are not cut.
int64_t ClipToUnit(int areaType, int idx, int64_t count);

// Read blocks (startIndex, count) of a point area: a read of `words` units
// of 16 points from `start`, fitted inside the PLC's area (one block, or
// two when the read is longer than the area).
void AppendWordReads(int areaType, int start, int words, std::vector<std::pair<int, int>> &out);

// One frame's share of a value write to the PLC: its startIndex and count
// and the bytes of the host's data it carries (from `dataOffset`,
// `dataBytes` long; bytes the data lacks go out as zero).
struct WritePiece {
    int startIndex;
    int count;
    int dataOffset;
    int dataBytes;
};

// Cuts a write of `count` host units from element `index` into the pieces
// one frame each carries, and hands them to `send` in order: a point write
// is one point per frame ("42"), registers go `maxUnitsPerFrame` to a
// frame, DRC counters whole (an odd count rounded up to a counter, an even
// number of units per frame). Areas that cannot be written give none.
// Returns the number of pieces.
template <class Send> int PlanWrite(int areaType, int index, int count, int maxUnitsPerFrame, Send &&send) {
    if (count < 1 || !IsAreaType(areaType) || !Area(areaType).writable) return 0;
    if (IsBitArea(areaType)) {
        for (int i = 0; i < count; ++i)
            send(WritePiece{index + i, 1, i, 1});
        return count;
    }
    int units = count;
    int block = maxUnitsPerFrame > 1 ? maxUnitsPerFrame : 1;
    int startStep = block; // startIndex distance between pieces
    if (areaType == AreaDRC) {
        units = static_cast<int>(2 * CountersFor(count));
        block = block > 2 ? block & ~1 : 2;
        startStep = block / 2;
    }
    int pieces = 0;
    for (int k = 0; static_cast<int64_t>(k) * block < units; ++k, ++pieces) {
        const int c = units - k * block < block ? units - k * block : block;
        send(WritePiece{index + k * startStep, c, 2 * k * block, 2 * c});
    }
    return pieces;
}

} // namespace fatek

#endif
