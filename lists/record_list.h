// An ordered list that owns its records. A record's address holds while it
// stays in the list (the host keeps the pointer of the frame in flight):
// records appended by value are built in place in chunks of slots the list
// owns, so that a list of many records costs a few allocations, and a slot
// left by a removed record is taken by the next one. Rotating the head to
// the end, the polling loop's step, costs O(1).
#ifndef FATEKFB_LISTS_RECORD_LIST_H
#define FATEKFB_LISTS_RECORD_LIST_H

#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace fatek {

template <class T> class RecordList {
public:
    RecordList() = default;
    RecordList(const RecordList &) = delete;
    RecordList &operator=(const RecordList &) = delete;
    RecordList(RecordList &&other) noexcept { swap(other); }
    RecordList &operator=(RecordList &&other) noexcept {
        RecordList(std::move(other)).swap(*this);
        return *this;
    }
    ~RecordList() { clear(); }

    int size() const { return static_cast<int>(items_.size()); }
    bool empty() const { return items_.empty(); }
    T &at(int i) { return *items_[static_cast<size_t>(i)].Record(); }
    const T &at(int i) const { return *items_[static_cast<size_t>(i)].Record(); }
    T &head() { return *items_.front().Record(); }
    const T &head() const { return *items_.front().Record(); }
    T &last() { return *items_.back().Record(); }

    T &append(const T &record) {
        T *slot = Slot();
        try {
            new (slot) T(record);
        } catch (...) {
            free_.push_back(slot);
            throw;
        }
        return Push(Item{slot, true});
    }
    T &append(T &&record) {
        T *slot = Slot();
        new (slot) T(std::move(record));
        return Push(Item{slot, true});
    }
    // A record in an allocation of its own, which takeHead hands back as it is.
    T &append(std::unique_ptr<T> record) { return Push(Item{record.release(), false}); }
    void removeHead() {
        const Item item = items_.front();
        items_.pop_front();
        Release(item);
    }
    // Takes the head out without destroying it, for reuse by the caller.
    std::unique_ptr<T> takeHead() {
        const Item item = items_.front();
        if (!item.Pooled()) {
            items_.pop_front();
            return std::unique_ptr<T>(item.Record());
        }
        std::unique_ptr<T> r = std::make_unique<T>(std::move(*item.Record()));
        items_.pop_front();
        Release(item);
        return r;
    }
    void rotateHead() {
        const Item item = items_.front();
        items_.pop_front();
        items_.push_back(item);
    }
    // Moves the record at position i to the end of the list.
    void moveToEnd(int i) {
        const auto at = items_.begin() + i;
        const Item item = *at;
        items_.erase(at);
        items_.push_back(item);
    }
    void clear() {
        for (const Item &item : items_)
            Destroy(item);
        items_.clear();
        // No record lives in a chunk any more.
        free_.clear();
        for (T *chunk : chunks_)
            std::allocator<T>().deallocate(chunk, kChunkSlots);
        chunks_.clear();
        used_ = kChunkSlots;
    }
    // Exchanges the records of two lists; no record moves or is copied.
    void swap(RecordList &other) noexcept {
        items_.swap(other.items_);
        chunks_.swap(other.chunks_);
        free_.swap(other.free_);
        std::swap(used_, other.used_);
    }

    // Removes, in list order, every record for which pred holds; returns
    // how many were removed.
    template <class Pred> int removeIf(Pred pred) {
        int removed = 0;
        std::deque<Item> kept;
        for (const Item &item : items_) {
            if (pred(static_cast<const T &>(*item.Record()))) {
                ++removed;
                Release(item);
            } else {
                kept.push_back(item);
            }
        }
        items_.swap(kept);
        return removed;
    }

private:
    // A record and where it lives: built in a chunk slot, or in an
    // allocation of its own (marked in the lowest address bit, free since
    // records are aligned to at least 2 bytes).
    struct Item {
        Item(T *r, bool pooled) : bits(reinterpret_cast<uintptr_t>(r) | (pooled ? 0 : 1)) {}
        T *Record() const { return reinterpret_cast<T *>(bits & ~uintptr_t(1)); }
        bool Pooled() const { return (bits & 1) == 0; }
        uintptr_t bits;
    };
    static_assert(alignof(T) >= 2, "the lowest address bit marks a record of its own");
    static constexpr size_t kChunkSlots = 256;

    T &Push(const Item &item) {
        try {
            items_.push_back(item);
        } catch (...) {
            Release(item);
            throw;
        }
        return *item.Record();
    }
    // Uninitialised room for one record.
    T *Slot() {
        if (!free_.empty()) {
            T *slot = free_.back();
            free_.pop_back();
            return slot;
        }
        if (used_ == kChunkSlots) {
            T *chunk = std::allocator<T>().allocate(kChunkSlots);
            try {
                chunks_.push_back(chunk);
            } catch (...) {
                std::allocator<T>().deallocate(chunk, kChunkSlots);
                throw;
            }
            used_ = 0;
        }
        return chunks_.back() + used_++;
    }
    static void Destroy(const Item &item) {
        if (item.Pooled())
            item.Record()->~T();
        else
            delete item.Record();
    }
    void Release(const Item &item) {
        Destroy(item);
        if (item.Pooled()) free_.push_back(item.Record());
    }

    std::deque<Item> items_;
    std::vector<T *> chunks_;
    std::vector<T *> free_;
    size_t used_ = kChunkSlots; // slots taken in the last chunk
};

} // namespace fatek

#endif
