// The driver's register image: the latest known value of every PLC element
// the driver has read or written, and the per-station extension table used
// instead of it while variables carry their own stations.
//
// The class owns its stores and knows nothing of locks or of ComInfo: the
// driver holds its image lock around every call and passes the station mode.
#ifndef FATEKFB_IMAGE_REGISTER_IMAGE_H
#define FATEKFB_IMAGE_REGISTER_IMAGE_H

#include "fatekfb.h"
#include "image/areas.h"
#include "protocol/decoders.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

namespace fatek {

// One record of the extension table: the data of one element (or one group
// of 8 points) of one station. The value holds at most 4 bytes.
struct ExtRegister {
    int32_t station;
    int32_t areaType;
    int32_t elementIndex; // bit areas: first point of the 8-point group
    uint8_t bytes[4];
    uint8_t size; // number of valid bytes

    QByteArray value() const { return QByteArray(reinterpret_cast<const char *>(bytes), size); }
};

// Hash of an extension index key, (station << 32) | area type. Both halves
// are mixed into every bit of the result: where size_t is 32 bits wide the
// standard hash of a 64-bit integer keeps its low half only, which would
// put every station of an area into one bucket.
struct ExtKeyHash {
    size_t operator()(uint64_t key) const {
        key ^= key >> 33;
        key *= 0xFF51AFD7ED558CCDull;
        key ^= key >> 33;
        key *= 0xC4CEB9FE1A85EC53ull;
        key ^= key >> 33;
        return static_cast<size_t>(key);
    }
};

// Consecutive elements of one (station, area) share a page of the
// extension table (bit areas: consecutive 8-point groups), so that a window
// of elements costs one lookup of its (station, area) and one of each page
// it touches. A page is made when its first record is; the records stay at
// their place for the life of the image.
constexpr int kExtPageShift = 5;
constexpr int kExtPageSlots = 1 << kExtPageShift;

struct ExtPage {
    uint32_t present = 0; // bit s: slot s holds a record
    int32_t position[kExtPageSlots] = {};
    ExtRegister records[kExtPageSlots] = {};

    const ExtRegister *At(int slot) const { return (present >> slot) & 1 ? &records[slot] : nullptr; }
};

// The pages of one (station, area), by page number; absent ones are null.
struct ExtPages {
    std::vector<std::unique_ptr<ExtPage>> pages;

    const ExtPage *Page(size_t n) const { return n < pages.size() ? pages[n].get() : nullptr; }
};

// What storing one write did to the image: the host-layout values of the
// elements the write covers (inside the image) just before and just after
// it was stored. Kept while the write's frame is in flight, so that a write
// the PLC refuses can be taken back.
struct StoredWrite {
    int areaType = -1;
    int start = 0; // first element the values cover
    int station = 0;
    int units = 0; // host units the values cover
    QByteArray before, after;
};

class RegisterImage {
public:
    RegisterImage();

    // Zeroes the bit and word areas. Counters and the extension table stay.
    void ClearAreas();

    // Stores the values of an own read reply (decoded in protocol/) into
    // the elements it names; those outside the areas are skipped.
    void StoreValues(const ReadReply &values, bool perVarStation);

    // Copies `count` units from `index` on into `data` in host layout
    // (1 byte per point, 2 per register, 4 per counter, least significant
    // first), overwriting from position 0 and growing the array as needed.
    void ReadValues(int areaType, int index, int station, QByteArray &data, int count, bool perVarStation);

    // Stores a request's payload (host layout) into the image.
    void WriteLocalRegister(const VarInfo &request, bool perVarStation);
    // The same, recording in `stored` what it replaced.
    void WriteRecorded(const VarInfo &request, bool perVarStation, StoredWrite &stored);
    // Takes a stored write back: every element it covers that still holds
    // the value the write left gets the value it had before; an element
    // something else stored since keeps that.
    void TakeBack(const StoredWrite &stored, bool perVarStation);

    // Position of the record for the key, appending a 4-zero-byte record
    // when the table has none.
    int FindExtRegister(int station, int areaType, int elementIndex);
    // The record for the key, or null when the table has none (nothing is added).
    const ExtRegister *LookupExtRegister(int station, int areaType, int elementIndex) const;
    int ExtRegisterCount() const { return static_cast<int>(ext_.size()); }
    const ExtRegister &ExtRegisterAt(int position) const { return *ext_[static_cast<size_t>(position)]; }

    // Direct views of the default-station stores (tests, diagnostics).
    uint16_t BitWord(int area, int word) const { return bits_[area][word]; }
    bool Point(int area, int point) const { return (bits_[area][point >> 4] >> (point & 15)) & 1; }
    uint16_t Register(int wordArea, int reg) const { return words_[wordArea][reg]; }
    uint32_t Counter(int index) const { return counters_[index]; }
    // The extension index's hash table (diagnostics: how keys spread over buckets).
    const std::unordered_map<uint64_t, ExtPages, ExtKeyHash> &ExtIndex() const { return extIndex_; }

private:
    ExtRegister &ExtRecord(int station, int areaType, int elementIndex);
    // The pages of (station, area): made when missing, or null when missing.
    ExtPages &PagesOf(int station, int areaType);
    const ExtPages *FindPages(int station, int areaType) const;
    // The record in `slot` of the pages, made with 4 zero bytes when missing.
    ExtRegister &SlotRecord(ExtPages &pages, int slot, int station, int areaType, int elementIndex);
    ExtPage &PageOf(ExtPages &pages, size_t n);
    ExtRegister &PageRecord(ExtPage &page, int s, int station, int areaType, int elementIndex);
    ExtRegister &NewRecord(ExtPage &page, int s, int station, int areaType, int elementIndex);
    template <class Each>
    void EachWordRecord(ExtPages &pages, int station, int areaType, int from, int to, Each each);
    void SetPoint(int area, int point, bool on);
    void StorePointWord(int area, int firstPoint, uint16_t word);
    void StoreExtPointWord(int station, int area, int firstPoint, uint16_t word);

    uint16_t bits_[kBitAreaCount][kBitAreaWords];
    uint16_t words_[kWordAreaCount][kWordAreaRegisters];
    uint32_t counters_[kCounterCount];

    // Extension table: the pages of every (station, area), which hold the
    // records, and the records in order of creation (append only). Records
    // whose element lies outside its area's slots (only a direct caller
    // makes one) live in a list of their own, found by a scan.
    std::unordered_map<uint64_t, ExtPages, ExtKeyHash> extIndex_;
    std::vector<ExtRegister *> ext_;
    std::deque<ExtRegister> outside_;
    // The last (station, area) looked up, also by reads.
    mutable uint64_t lastKey_ = ~uint64_t(0);
    mutable ExtPages *lastPages_ = nullptr;
};

} // namespace fatek

#endif
