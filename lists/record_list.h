// An ordered list that owns its records, each in an allocation of its own,
// so that a record's address holds while it stays in the list (the host
// keeps the pointer of the frame in flight). Rotating the head to the end,
// the polling loop's step, costs O(1).
#ifndef FATEKFB_LISTS_RECORD_LIST_H
#define FATEKFB_LISTS_RECORD_LIST_H

#include <deque>
#include <memory>

namespace fatek {

template <class T> class RecordList {
public:
    int size() const { return static_cast<int>(items_.size()); }
    bool empty() const { return items_.empty(); }
    T &at(int i) { return *items_[static_cast<size_t>(i)]; }
    const T &at(int i) const { return *items_[static_cast<size_t>(i)]; }
    T &head() { return *items_.front(); }
    const T &head() const { return *items_.front(); }
    T &last() { return *items_.back(); }

    T &append(const T &record) {
        items_.push_back(std::make_unique<T>(record));
        return *items_.back();
    }
    T &append(T &&record) {
        items_.push_back(std::make_unique<T>(std::move(record)));
        return *items_.back();
    }
    T &append(std::unique_ptr<T> record) {
        items_.push_back(std::move(record));
        return *items_.back();
    }
    void removeHead() { items_.pop_front(); }
    // Takes the head out without destroying it, for reuse by the caller.
    std::unique_ptr<T> takeHead() {
        std::unique_ptr<T> r = std::move(items_.front());
        items_.pop_front();
        return r;
    }
    void rotateHead() {
        std::unique_ptr<T> r = std::move(items_.front());
        items_.pop_front();
        items_.push_back(std::move(r));
    }
    // Moves the record at position i to the end of the list.
    void moveToEnd(int i) {
        const auto at = items_.begin() + i;
        std::unique_ptr<T> r = std::move(*at);
        items_.erase(at);
        items_.push_back(std::move(r));
    }
    void clear() { items_.clear(); }
    // Exchanges the records of two lists; no record moves or is copied.
    void swap(RecordList &other) noexcept { items_.swap(other.items_); }

    // Removes, in list order, every record for which pred holds; returns
    // how many were removed.
    template <class Pred> int removeIf(Pred pred) {
        int removed = 0;
        std::deque<std::unique_ptr<T>> kept;
        for (auto &r : items_) {
            if (pred(static_cast<const T &>(*r)))
                ++removed;
            else
                kept.push_back(std::move(r));
        }
        items_.swap(kept);
        return removed;
    }

private:
    std::deque<std::unique_ptr<T>> items_;
};

} // namespace fatek

#endif
