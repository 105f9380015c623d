#include "lists/planner.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <set>
#include <tuple>

namespace fatek {
namespace {

// A piece of one host variable, before merging: units of its area (points
// for bit areas, registers, or whole counters for DRC).
struct Piece {
    int64_t start;
    int64_t count;
    int item;
};

// A new list record for a block of `item`; start and count are the caller's.
VarInfo BlockEntry(const ReadVarItem &item, const ListSettings &s, int station) {
    return VarInfo{
        0, -1, 0, s.forwardMode, s.linkId, 0, item.nameText, item.addressText, item.areaType, 0, station,
        0, 0,  0, QByteArray()};
}

bool Fits(int64_t v) {
    return v >= INT_MIN && v <= INT_MAX;
}

// Cuts n units from `start` into pieces of at most `size`; none for n <= 0.
// Pieces that run past the largest element number are left out, so every
// block built from the pieces fits the entry fields.
void SplitIntoPieces(int64_t start, int64_t n, int64_t size, int item, std::vector<Piece> &out) {
    for (int64_t k = 0; k * size < n; ++k) {
        const int64_t left = n - k * size;
        const Piece p{start + k * size, left < size ? left : size, item};
        if (!Fits(p.start + p.count)) break;
        out.push_back(p);
    }
}

// Orders pieces by ascending start, pieces of equal start in their present
// order. Starts lie inside an area (at most 20000 apart): when the pieces
// are dense enough in that range a counting sort does it in linear time,
// otherwise a merge sort.
void SortByStart(std::vector<Piece> &list) {
    if (list.size() < 2) return;
    int64_t lo = list[0].start, hi = lo;
    for (const Piece &p : list) {
        lo = std::min(lo, p.start);
        hi = std::max(hi, p.start);
    }
    const uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
    if (span > 4 * list.size() + 1024) {
        std::stable_sort(list.begin(), list.end(),
                         [](const Piece &a, const Piece &b) { return a.start < b.start; });
        return;
    }
    std::vector<uint32_t> first(span + 1, 0);
    for (const Piece &p : list)
        ++first[static_cast<size_t>(p.start - lo) + 1];
    for (size_t k = 1; k <= span; ++k)
        first[k] += first[k - 1];
    std::vector<Piece> sorted(list.size());
    for (const Piece &p : list)
        sorted[first[static_cast<size_t>(p.start - lo)]++] = p;
    list.swap(sorted);
}

// A planned block: the piece that opened it (its texts name the block), and
// its start and count in entry units.
struct Block {
    const Piece *piece;
    int64_t start;
    int64_t count;
};

void EmitBlock(RecordList<VarInfo> &out, const QList<ReadVarItem> &items, const ListSettings &s,
               const Piece &p, int64_t start, int64_t count) {
    VarInfo &e = out.append(BlockEntry(items.at(p.item), s, s.defaultStation));
    e.startIndex = static_cast<int>(start);
    e.count = static_cast<int>(count);
}

void PlanDefaultStation(const QList<ReadVarItem> &items, const ListSettings &s, RecordList<VarInfo> &out) {
    const int64_t m = s.Units();
    const int64_t counterBlock = m / 2 > 0 ? m / 2 : 1;
    std::vector<Piece> pieces[AreaTypeCount];

    for (int i = 0; i < items.size(); ++i) {
        const ReadVarItem &item = items.at(i);
        const int area = item.areaType;
        if (area >= AreaTypeCount) continue;
        const int idx = AddressToIndex(area, item.addressText);
        if (idx < 0 || UnitsOnPlc(area, idx) < 0) continue;
        const int64_t count = ClipToUnit(area, idx, item.count);
        if (area <= AreaS)
            SplitIntoPieces(idx, count, 8 * m, i, pieces[area]);
        else if (area <= AreaC)
            SplitIntoPieces(idx, count, 15, i, pieces[area]);
        else if (area == AreaDRC)
            SplitIntoPieces(idx, CountersFor(count), counterBlock, i, pieces[area]);
        else
            SplitIntoPieces(idx, count, m, i, pieces[area]);
    }

    std::vector<Block> blocks;
    std::vector<std::pair<int, int>> fitted;
    for (int area = 0; area < AreaTypeCount; ++area) {
        std::vector<Piece> &list = pieces[area];
        if (list.empty()) continue;
        // Stable: pieces with the same start keep host order, then split order.
        SortByStart(list);

        const bool bits = area <= AreaC;
        const int64_t bound = area == AreaDRC ? counterBlock : m;
        const int64_t scale = area == AreaDRC ? 2 : 1;
        int64_t curStart = 0, curCount = 0;
        blocks.clear();
        for (size_t k = 0; k < list.size(); ++k) {
            const Piece &p = list[k];
            if (bits) {
                // Blocks start at a multiple of 16 and count 16-point words.
                const int64_t aligned = p.start - (((p.start % 16) + 16) % 16);
                const int64_t offset = p.start - aligned;
                if (k == 0) {
                    curStart = aligned;
                    curCount = (offset + p.count + 15) / 16;
                } else {
                    const int64_t end = curStart + 16 * curCount;
                    if (p.start < end && p.start + p.count <= end) continue;
                    const int64_t span = p.start + p.count - curStart;
                    if (span > bound) {
                        curStart = aligned;
                        curCount = (offset + p.count) / 16 + 1;
                    } else {
                        curCount = span / 16 + 1;
                        blocks.back().count = curCount;
                        continue;
                    }
                }
            } else {
                if (k > 0) {
                    const int64_t end = curStart + curCount;
                    if (p.start < end && p.start + p.count <= end) continue;
                    const int64_t span = p.start + p.count - curStart;
                    // Every piece lies in one region of the PLC's area; a
                    // block never reaches over the gap into the next one.
                    if (span <= bound && PlcRegion(area, static_cast<int>(p.start)) ==
                                             PlcRegion(area, static_cast<int>(curStart))) {
                        curCount = span;
                        blocks.back().count = curCount * scale;
                        continue;
                    }
                }
                curStart = p.start;
                curCount = p.count;
            }
            blocks.push_back(Block{&p, curStart, curCount * scale});
        }
        for (const Block &b : blocks) {
            if (!bits) {
                EmitBlock(out, items, s, *b.piece, b.start, b.count);
                continue;
            }
            // Whole words can reach past the area's last point: such a
            // block is fitted to end on it.
            fitted.clear();
            AppendWordReads(area, static_cast<int>(b.start), static_cast<int>(b.count), fitted);
            for (const auto &f : fitted)
                EmitBlock(out, items, s, *b.piece, f.first, f.second);
        }
    }
}

struct EntryKey {
    int station, area, start, count;
    bool operator==(const EntryKey &o) const {
        return station == o.station && area == o.area && start == o.start && count == o.count;
    }
};

// The keys of the blocks planned so far, in an open-addressed table of
// 8-byte slots that hold the keys themselves, packed: a lookup touches one
// slot or a few neighbours and never a second array. The table starts small
// and doubles at half full, so it stays as small as the distinct blocks
// allow and the random probes of a large plan mostly hit the cache. Keys
// whose fields do not fit the packing (no valid block makes one) go to a
// plain hash set.
class BlockKeySet {
public:
    // A table for `expected` keys without growing.
    explicit BlockKeySet(size_t expected) {
        size_t capacity = 1024;
        while (capacity < 2 * expected)
            capacity <<= 1;
        slots_.assign(capacity, 0);
    }

    // Starts loading the slot the key is looked for first: inserts run
    // behind the prefetches, so that the table's misses overlap.
    void Prefetch(const EntryKey &key) const {
        uint64_t packed;
        if (Pack(key, packed))
            __builtin_prefetch(&slots_[static_cast<size_t>(Mix(packed)) & (slots_.size() - 1)]);
    }

    // True when the key was not in the set (it is now).
    bool Insert(const EntryKey &key) {
        uint64_t packed;
        if (!Pack(key, packed)) return InsertOther(key);
        if (2 * (used_ + 1) > slots_.size()) Grow();
        const size_t mask = slots_.size() - 1;
        for (size_t i = static_cast<size_t>(Mix(packed)) & mask;; i = (i + 1) & mask) {
            uint64_t &slot = slots_[i];
            if (slot == 0) {
                slot = packed;
                ++used_;
                return true;
            }
            if (slot == packed) return false;
        }
    }

private:
    // Bit 63 marks a used slot; area in 4 bits, count in 11, start in 16
    // (biased so that a block before the area fits), station in 32.
    static bool Pack(const EntryKey &k, uint64_t &out) {
        const int64_t start = static_cast<int64_t>(k.start) + 0x4000;
        if (k.area < 0 || k.area > 15 || k.count < 0 || k.count > 0x7FF || start < 0 || start > 0xFFFF)
            return false;
        out = 1ull << 63 | static_cast<uint64_t>(k.area) << 59 | static_cast<uint64_t>(k.count) << 48 |
              static_cast<uint64_t>(start) << 32 | static_cast<uint32_t>(k.station);
        return true;
    }
    static uint64_t Mix(uint64_t h) {
        h ^= h >> 31;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 29;
        h *= 0x94D049BB133111EBull;
        h ^= h >> 32;
        return h;
    }
    void Grow() {
        std::vector<uint64_t> bigger(2 * slots_.size(), 0);
        const size_t mask = bigger.size() - 1;
        for (const uint64_t key : slots_) {
            if (key == 0) continue;
            size_t i = static_cast<size_t>(Mix(key)) & mask;
            while (bigger[i] != 0)
                i = (i + 1) & mask;
            bigger[i] = key;
        }
        slots_.swap(bigger);
    }
    bool InsertOther(const EntryKey &k) {
        return other_.insert(std::make_tuple(k.station, k.area, k.start, k.count)).second;
    }

    std::vector<uint64_t> slots_;
    size_t used_ = 0;
    std::set<std::tuple<int, int, int, int>> other_;
};

// Starts loading the data of a variable's texts, which its entries read
// and share.
void PrefetchTexts(const ReadVarItem &item) {
    __builtin_prefetch(const_cast<QString &>(item.addressText).data_ptr());
    __builtin_prefetch(const_cast<QString &>(item.nameText).data_ptr());
}

void PlanPerStation(const QList<ReadVarItem> &items, const ListSettings &s, RecordList<VarInfo> &out) {
    const int64_t m = s.Units();
    // Variables go in batches: first the blocks of each variable of the
    // batch, whose table slots are prefetched as they are found, then the
    // first of each distinct block becomes an entry. The table's misses
    // overlap, and the batch's variables are still in the cache when their
    // entries copy their texts.
    struct Planned {
        EntryKey key;
        int item;
    };
    constexpr int kBatch = 32;
    BlockKeySet seen(static_cast<size_t>(items.size()));
    std::vector<Planned> planned;
    planned.reserve(8 * kBatch);
    std::vector<std::pair<int, int>> fitted;
    for (int first = 0; first < items.size(); first += kBatch) {
        planned.clear();
        const int end = std::min(items.size(), first + kBatch);
        // The next batch's variables and this one's texts start loading.
        for (int i = end; i < std::min(items.size(), end + kBatch); ++i)
            __builtin_prefetch(&items.at(i));
        for (int i = first; i < end; ++i)
            PrefetchTexts(items.at(i));
        for (int i = first; i < end; ++i) {
            const ReadVarItem &item = items.at(i);
            const int area = item.areaType;
            if (area >= AreaTypeCount) continue; // no frame is ever built for them
            const int idx = AddressToIndex(area, item.addressText);
            if (idx < 0 || UnitsOnPlc(area, idx) < 0) continue;
            const int64_t count = ClipToUnit(area, idx, item.count);

            const BlockGeometry g = ReadBlockGeometry(area, idx, count, m, true);
            const int64_t start = g.start, n = g.units, step = g.step, per = g.per, scale = g.countScale;
            const bool bits = IsBitArea(area);
            if (n <= 0) continue;
            const int64_t blocks = (n + per - 1) / per;
            for (int64_t k = 0; k < blocks; ++k) {
                const int64_t blockStart = start + k * step;
                const int64_t units = (k == blocks - 1) ? n - k * per : per;
                if (!Fits(blockStart) || !Fits(units * scale)) break;
                // The group count rounds up past the last point: a block
                // that would start beyond the area has nothing to read.
                if (blockStart >= PlcAreaElements(area)) break;
                // A point block reads `units` words of 16 points (twice its
                // groups): near the area's end the read is fitted to end on
                // the last point.
                fitted.clear();
                if (bits)
                    AppendWordReads(area, static_cast<int>(blockStart), static_cast<int>(units), fitted);
                else
                    fitted.emplace_back(static_cast<int>(blockStart), static_cast<int>(units * scale));
                for (const auto &f : fitted) {
                    planned.push_back(Planned{EntryKey{item.station, area, f.first, f.second}, i});
                    seen.Prefetch(planned.back().key);
                }
            }
        }
        for (const Planned &p : planned) {
            if (!seen.Insert(p.key)) continue;
            const ReadVarItem &item = items.at(p.item);
            VarInfo &e = out.append(BlockEntry(item, s, item.station));
            e.startIndex = p.key.start;
            e.count = p.key.count;
        }
    }
}

} // namespace

void PlanReadList(const QList<ReadVarItem> &items, const ListSettings &settings, RecordList<VarInfo> &out) {
    if (settings.perVarStation)
        PlanPerStation(items, settings, out);
    else
        PlanDefaultStation(items, settings, out);
}

std::vector<VarInfo> PlanReadList(const QList<ReadVarItem> &items, const ListSettings &settings) {
    RecordList<VarInfo> planned;
    PlanReadList(items, settings, planned);
    std::vector<VarInfo> out;
    out.reserve(static_cast<size_t>(planned.size()));
    for (int i = 0; i < planned.size(); ++i)
        out.push_back(std::move(planned.at(i)));
    return out;
}

} // namespace fatek
