#include "image/register_image.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace fatek {
namespace {

// Grows `data` to at least `size` bytes, keeping what it holds.
char *HostBytes(QByteArray &data, int size) {
    if (data.size() < size) data.resize(size);
    return data.data();
}

uint8_t ByteAt(const QByteArray &a, int i) {
    return static_cast<uint8_t>(a.constData()[i]);
}

} // namespace

RegisterImage::RegisterImage() {
    std::memset(counters_, 0, sizeof counters_);
    ClearAreas();
}

void RegisterImage::ClearAreas() {
    std::memset(bits_, 0, sizeof bits_);
    std::memset(words_, 0, sizeof words_);
}

// ---------------------------------------------------------------------------
// Extension table

ExtRegister &RegisterImage::ExtRecord(int station, int areaType, int elementIndex) {
    return *ext_[static_cast<size_t>(FindExtRegister(station, areaType, elementIndex))];
}

namespace {

// Element indexes reach the table bounded by the area capacities, so the
// slots of a (station, area) stay few; bit areas are keyed by 8-point
// groups. -1 for a key outside those bounds (only a direct caller can make
// one).
int ExtSlot(int areaType, int elementIndex) {
    const int capacity = AreaCapacity(areaType);
    int slot = elementIndex;
    if (IsBitArea(areaType)) slot = (elementIndex >= 0 && (elementIndex & 7) == 0) ? elementIndex >> 3 : -1;
    const int slotCount = IsBitArea(areaType) ? capacity / 8 : capacity;
    return slot >= 0 && slot < slotCount ? slot : -1;
}

uint64_t ExtKey(int station, int areaType) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(station)) << 32) | static_cast<uint32_t>(areaType);
}

} // namespace

const ExtPages *RegisterImage::FindPages(int station, int areaType) const {
    const uint64_t key = ExtKey(station, areaType);
    if (key == lastKey_ && lastPages_ != nullptr) return lastPages_;
    const auto it = extIndex_.find(key);
    if (it == extIndex_.end()) return nullptr; // a read adds no key
    lastKey_ = key;
    lastPages_ = const_cast<ExtPages *>(&it->second);
    return lastPages_;
}

ExtPages &RegisterImage::PagesOf(int station, int areaType) {
    const uint64_t key = ExtKey(station, areaType);
    if (key != lastKey_ || lastPages_ == nullptr) {
        lastPages_ = &extIndex_[key]; // node-based map: the pointer stays valid
        lastKey_ = key;
    }
    return *lastPages_;
}

ExtPage &RegisterImage::PageOf(ExtPages &pages, size_t n) {
    if (n >= pages.pages.size()) pages.pages.resize(n + 1);
    std::unique_ptr<ExtPage> &page = pages.pages[n];
    if (!page) page.reset(new ExtPage());
    return *page;
}

ExtRegister &RegisterImage::NewRecord(ExtPage &page, int s, int station, int areaType, int elementIndex) {
    ExtRegister &r = page.records[s];
    r = ExtRegister{station, areaType, elementIndex, {0, 0, 0, 0}, 4};
    ext_.push_back(&r);
    page.present |= 1u << s;
    page.position[s] = static_cast<int32_t>(ext_.size() - 1);
    return r;
}

inline ExtRegister &RegisterImage::PageRecord(ExtPage &page, int s, int station, int areaType,
                                              int elementIndex) {
    if ((page.present >> s) & 1) return page.records[s];
    return NewRecord(page, s, station, areaType, elementIndex);
}

ExtRegister &RegisterImage::SlotRecord(ExtPages &pages, int slot, int station, int areaType,
                                       int elementIndex) {
    ExtPage &page = PageOf(pages, static_cast<size_t>(slot) >> kExtPageShift);
    return PageRecord(page, slot & (kExtPageSlots - 1), station, areaType, elementIndex);
}

// Runs through the registers of a window of one (station, area), a page
// lookup per page: for each register the record, made when missing.
template <class Each>
inline void RegisterImage::EachWordRecord(ExtPages &pages, int station, int areaType, int from, int to,
                                          Each each) {
    for (int i = from; i < to;) {
        ExtPage &page = PageOf(pages, static_cast<size_t>(i) >> kExtPageShift);
        const int s0 = i & (kExtPageSlots - 1);
        const int run = std::min(to - i, kExtPageSlots - s0);
        for (int k = 0; k < run; ++k)
            each(i + k, PageRecord(page, s0 + k, station, areaType, i + k));
        i += run;
    }
}

const ExtRegister *RegisterImage::LookupExtRegister(int station, int areaType, int elementIndex) const {
    const int slot = ExtSlot(areaType, elementIndex);
    if (slot < 0) {
        for (const ExtRegister &r : outside_)
            if (r.station == station && r.areaType == areaType && r.elementIndex == elementIndex) return &r;
        return nullptr;
    }
    const ExtPages *pages = FindPages(station, areaType);
    const ExtPage *page = pages ? pages->Page(static_cast<size_t>(slot) >> kExtPageShift) : nullptr;
    return page ? page->At(slot & (kExtPageSlots - 1)) : nullptr;
}

int RegisterImage::FindExtRegister(int station, int areaType, int elementIndex) {
    const int slot = ExtSlot(areaType, elementIndex);
    if (slot < 0) {
        for (size_t i = 0; i < ext_.size(); ++i) {
            const ExtRegister &r = *ext_[i];
            if (r.station == station && r.areaType == areaType && r.elementIndex == elementIndex)
                return static_cast<int>(i);
        }
        outside_.push_back(ExtRegister{station, areaType, elementIndex, {0, 0, 0, 0}, 4});
        ext_.push_back(&outside_.back());
        return static_cast<int>(ext_.size() - 1);
    }
    ExtPages &pages = PagesOf(station, areaType);
    SlotRecord(pages, slot, station, areaType, elementIndex);
    const ExtPage &page = *pages.pages[static_cast<size_t>(slot) >> kExtPageShift];
    return page.position[slot & (kExtPageSlots - 1)];
}

// ---------------------------------------------------------------------------
// Storing read replies

void RegisterImage::SetPoint(int area, int point, bool on) {
    uint16_t &w = bits_[area][point >> 4];
    const uint16_t mask = static_cast<uint16_t>(1u << (point & 15));
    w = on ? static_cast<uint16_t>(w | mask) : static_cast<uint16_t>(w & ~mask);
}

// Points firstPoint .. firstPoint + 15 take the bits of `word`, the lowest
// point from bit 0; points outside the area are skipped.
void RegisterImage::StorePointWord(int area, int firstPoint, uint16_t word) {
    if (firstPoint >= 0 && (firstPoint & 15) == 0 && firstPoint < kBitAreaPoints) {
        bits_[area][firstPoint >> 4] = word;
        return;
    }
    for (int k = 0; k < 16; ++k) {
        const int p = firstPoint + k;
        if (p >= 0 && p < kBitAreaPoints) SetPoint(area, p, (word >> k) & 1);
    }
}

void RegisterImage::StoreExtPointWord(int station, int area, int firstPoint, uint16_t word) {
    for (int k = 0; k < 16; ++k) {
        const int p = firstPoint + k;
        if (p < 0 || p >= kBitAreaPoints) continue;
        ExtRegister &r = ExtRecord(station, area, p & ~7);
        const uint8_t mask = static_cast<uint8_t>(1u << (p & 7));
        const uint8_t b0 = r.size > 0 ? r.bytes[0] : 0;
        r.bytes[0] = ((word >> k) & 1) ? static_cast<uint8_t>(b0 | mask) : static_cast<uint8_t>(b0 & ~mask);
        r.size = 1;
    }
}

void RegisterImage::StoreValues(const ReadReply &values, bool perVarStation) {
    const int area = values.areaType;
    const int start = values.start;
    const int station = values.station;
    const int n = values.count;
    if (n <= 0) return;
    if (IsBitArea(area)) {
        const bool contacts = Area(area).contacts;
        for (int i = 0; i < n; ++i) {
            // Word i carries points start + 16i .. start + 16i + 15.
            const long long first = static_cast<long long>(start) + 16LL * i;
            if (first >= kBitAreaPoints) break;
            if (first + 16 <= 0) continue;
            const uint16_t word = contacts ? values.Contacts(i) : values.Word(i);
            if (perVarStation)
                StoreExtPointWord(station, area, static_cast<int>(first), word);
            else
                StorePointWord(area, static_cast<int>(first), word);
        }
        return;
    }
    // Registers and counters: value i is element start + i; elements before
    // the area are skipped, the store ends at its end.
    const int capacity = AreaCapacity(area);
    const int from = start < 0 ? static_cast<int>(std::min<long long>(-static_cast<long long>(start), n)) : 0;
    const int to = static_cast<int>(std::min<long long>(n, static_cast<long long>(capacity) - start));
    if (IsWordArea(area)) {
        if (perVarStation) {
            if (from >= to) return;
            EachWordRecord(PagesOf(station, area), station, area, start + from, start + to,
                           [&](int element, ExtRegister &r) {
                               const uint16_t v = values.Word(element - start);
                               r.bytes[0] = static_cast<uint8_t>(v);
                               r.bytes[1] = static_cast<uint8_t>(v >> 8);
                               r.size = 2;
                           });
            return;
        }
        uint16_t *store = words_[area - AreaR];
        for (int i = from; i < to; ++i)
            store[start + i] = values.Word(i);
        return;
    }
    if (start < 0) return; // a counter reply from a negative start is not stored
    for (int i = 0; i < to; ++i) {
        const uint32_t v = values.Counter(i);
        if (perVarStation) {
            ExtRegister &r = ExtRecord(station, area, start + i);
            for (int b = 0; b < 4; ++b)
                r.bytes[b] = static_cast<uint8_t>(v >> (8 * b));
            r.size = 4;
        } else {
            counters_[start + i] = v;
        }
    }
}

// ---------------------------------------------------------------------------
// Host reads

void RegisterImage::ReadValues(int areaType, int index, int station, QByteArray &data, int count,
                               bool perVarStation) {
    const int room = UnitsInArea(areaType, index);
    if (room < 0 || AreaCapacity(areaType) == 0) return;
    const int units = std::min(count, room);
    if (units <= 0) return;

    if (IsBitArea(areaType)) {
        char *out = HostBytes(data, units);
        if (!perVarStation) {
            for (int i = 0; i < units; ++i)
                out[i] = Point(areaType, index + i) ? 1 : 0;
        } else {
            // Reading adds no record: an element never stored reads 0.
            for (int i = 0; i < units; ++i) {
                const int p = index + i;
                const ExtRegister *r = LookupExtRegister(station, areaType, p & ~7);
                out[i] = r && r->size > 0 ? static_cast<char>((r->bytes[0] >> (p & 7)) & 1) : 0;
            }
        }
    } else if (IsWordArea(areaType)) {
        char *out = HostBytes(data, 2 * units);
        if (!perVarStation) {
            const uint16_t *w = words_[areaType - AreaR] + index;
            for (int i = 0; i < units; ++i) {
                out[2 * i] = static_cast<char>(w[i] & 0xFF);
                out[2 * i + 1] = static_cast<char>(w[i] >> 8);
            }
        } else {
            // One lookup of the (station, area), one per page of the window.
            const ExtPages *pages = FindPages(station, areaType);
            if (pages == nullptr) {
                std::memset(out, 0, static_cast<size_t>(2 * units));
                return;
            }
            for (int i = 0; i < units;) {
                const int slot = index + i;
                const ExtPage *page = pages->Page(static_cast<size_t>(slot) >> kExtPageShift);
                const int s0 = slot & (kExtPageSlots - 1);
                const int run = std::min(units - i, kExtPageSlots - s0);
                char *o = out + 2 * i;
                if (page == nullptr) {
                    std::memset(o, 0, static_cast<size_t>(2 * run));
                } else {
                    for (int k = 0; k < run; ++k) {
                        const int s = s0 + k;
                        const ExtRegister &r = page->records[s];
                        const bool ok = ((page->present >> s) & 1) && r.size >= 2;
                        o[2 * k] = ok ? static_cast<char>(r.bytes[0]) : 0;
                        o[2 * k + 1] = ok ? static_cast<char>(r.bytes[1]) : 0;
                    }
                }
                i += run;
            }
        }
    } else { // counters: two 16-bit units each, an odd last unit ignored
        const int counters = units / 2;
        if (counters <= 0) return;
        char *out = HostBytes(data, 4 * counters);
        for (int i = 0; i < counters; ++i) {
            uint32_t v;
            if (!perVarStation) {
                v = counters_[index + i];
            } else {
                const ExtRegister *r = LookupExtRegister(station, areaType, index + i);
                v = r && r->size >= 4
                        ? static_cast<uint32_t>(r->bytes[0]) | static_cast<uint32_t>(r->bytes[1]) << 8 |
                              static_cast<uint32_t>(r->bytes[2]) << 16 |
                              static_cast<uint32_t>(r->bytes[3]) << 24
                        : 0;
            }
            for (int b = 0; b < 4; ++b)
                out[4 * i + b] = static_cast<char>(v >> (8 * b));
        }
    }
}

// ---------------------------------------------------------------------------
// Writes

void RegisterImage::WriteLocalRegister(const VarInfo &request, bool perVarStation) {
    const int area = request.areaType;
    const int start = request.startIndex;
    const QByteArray &payload = request.payload;
    if (AreaCapacity(area) == 0 || request.count <= 0) return;
    // Elements outside the area are skipped: those past its end, and those
    // before it (a negative start in a host's own entry).
    const int64_t capacity = AreaCapacity(area);
    if (start >= capacity) return;
    const int64_t unitsToEnd = (capacity - start) * (area == AreaDRC ? 2 : 1);
    const int count = static_cast<int>(std::min<int64_t>(request.count, unitsToEnd));
    const int first =
        start < 0 ? static_cast<int>(std::min<int64_t>(-static_cast<int64_t>(start), INT_MAX)) : 0;
    const int station = request.station;

    if (IsBitArea(area)) {
        const int n = std::min(count, payload.size());
        for (int i = first; i < n; ++i) {
            const int p = start + i;
            const bool on = ByteAt(payload, i) == 1;
            if (!perVarStation) {
                SetPoint(area, p, on);
            } else {
                ExtRegister &r = ExtRecord(station, area, p & ~7);
                if (r.size == 0) continue;
                const uint8_t mask = static_cast<uint8_t>(1u << (p & 7));
                r.bytes[0] =
                    on ? static_cast<uint8_t>(r.bytes[0] | mask) : static_cast<uint8_t>(r.bytes[0] & ~mask);
                r.size = 1;
            }
        }
    } else if (IsWordArea(area)) {
        const int n = std::min(count, payload.size() / 2);
        if (first >= n) return;
        if (!perVarStation) {
            uint16_t *store = words_[area - AreaR];
            for (int i = first; i < n; ++i)
                store[start + i] =
                    static_cast<uint16_t>(ByteAt(payload, 2 * i) | ByteAt(payload, 2 * i + 1) << 8);
            return;
        }
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(payload.constData());
        EachWordRecord(PagesOf(station, area), station, area, start + first, start + n,
                       [&](int element, ExtRegister &r) {
                           const int i = element - start;
                           r.bytes[0] = bytes[2 * i];
                           r.bytes[1] = bytes[2 * i + 1];
                           r.size = 2;
                       });
    } else { // counters
        const int n = std::min(count / 2, payload.size() / 4);
        for (int i = first; i < n; ++i) {
            const uint32_t v = static_cast<uint32_t>(ByteAt(payload, 4 * i)) |
                               static_cast<uint32_t>(ByteAt(payload, 4 * i + 1)) << 8 |
                               static_cast<uint32_t>(ByteAt(payload, 4 * i + 2)) << 16 |
                               static_cast<uint32_t>(ByteAt(payload, 4 * i + 3)) << 24;
            if (!perVarStation) {
                counters_[start + i] = v;
            } else {
                ExtRegister &r = ExtRecord(station, area, start + i);
                for (int b = 0; b < 4; ++b)
                    r.bytes[b] = static_cast<uint8_t>(v >> (8 * b));
                r.size = 4;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Writes that may be taken back

namespace {

// Bytes of one element in host layout, and the host units it takes.
int ElementBytes(int areaType) {
    return IsBitArea(areaType) ? 1 : IsWordArea(areaType) ? 2 : 4;
}
int ElementUnits(int areaType) {
    return areaType == AreaDRC ? 2 : 1;
}

} // namespace

void RegisterImage::WriteRecorded(const VarInfo &request, bool perVarStation, StoredWrite &stored) {
    // The window of the write inside the image: elements before the area
    // (a negative start in a host's own entry) are not stored.
    const int area = request.areaType;
    const int first = std::max(request.startIndex, 0);
    const int64_t skipped = static_cast<int64_t>(first) - request.startIndex;
    const int64_t units = request.count - skipped * ElementUnits(area);
    stored.areaType = area;
    stored.start = first;
    stored.station = request.station;
    stored.units = units > 0 && AreaCapacity(area) > 0 ? static_cast<int>(units) : 0;
    stored.before.resize(0);
    stored.after.resize(0);
    if (stored.units > 0) ReadValues(area, first, stored.station, stored.before, stored.units, perVarStation);
    WriteLocalRegister(request, perVarStation);
    if (stored.units > 0) ReadValues(area, first, stored.station, stored.after, stored.units, perVarStation);
}

void RegisterImage::TakeBack(const StoredWrite &stored, bool perVarStation) {
    if (stored.units <= 0 || stored.before.size() != stored.after.size()) return;
    QByteArray now;
    ReadValues(stored.areaType, stored.start, stored.station, now, stored.units, perVarStation);
    const int width = ElementBytes(stored.areaType);
    const int elements = std::min(now.size(), stored.after.size()) / width;
    VarInfo one;
    one.areaType = stored.areaType;
    one.station = stored.station;
    one.count = ElementUnits(stored.areaType);
    for (int e = 0; e < elements; ++e) {
        const int at = width * e;
        if (std::memcmp(now.constData() + at, stored.after.constData() + at, static_cast<size_t>(width)) != 0)
            continue; // stored since by something else
        if (std::memcmp(stored.before.constData() + at, stored.after.constData() + at,
                        static_cast<size_t>(width)) == 0)
            continue; // the write changed nothing here
        one.startIndex = stored.start + e;
        one.payload = stored.before.mid(at, width);
        WriteLocalRegister(one, perVarStation);
    }
}

} // namespace fatek
