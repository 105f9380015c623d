#include "host/gate/core/tag_cache.h"

#include <algorithm>

namespace fbgate {
namespace {

// A copy of a tag that shares nothing with the cache's.
TagState Copy(const TagState &t) {
    TagState c = t;
    c.values.detach();
    return c;
}

} // namespace

void TagCache::Add(const fbhost::Tag &tag, int station) {
    std::lock_guard<std::mutex> lock(lock_);
    TagState s;
    s.index = tags_.size();
    s.tag = tag;
    s.station = station;
    s.values.fill(0, std::max(0, tag.count));
    tags_.append(s);
}

QVector<TagState> TagCache::Replace(const QVector<TagState> &tags, const QVector<int> &fromOld) {
    std::lock_guard<std::mutex> lock(lock_);
    QVector<TagState> fresh;
    std::vector<char> kept(static_cast<size_t>(tags_.size()), 0);
    for (int i = 0; i < tags.size(); ++i) {
        const int old = fromOld.value(i, -1);
        TagState s;
        if (old >= 0 && old < tags_.size()) {
            s = Copy(tags_[old]);
            kept[static_cast<size_t>(old)] = 1;
        } else {
            s.values.fill(0, std::max(0, tags[i].tag.count));
        }
        s.index = i;
        s.tag = tags[i].tag;
        s.station = tags[i].station;
        fresh.append(s);
    }
    QVector<TagState> removed;
    for (int i = 0; i < tags_.size(); ++i)
        if (!kept[static_cast<size_t>(i)]) removed.append(Copy(tags_[i]));
    tags_.swap(fresh);
    return removed;
}

int TagCache::Size() const {
    std::lock_guard<std::mutex> lock(lock_);
    return tags_.size();
}

void TagCache::Change(TagState &t, Quality q, int64_t nowMs, QVector<TagState> *changed) {
    if (t.quality == q) return;
    t.quality = q;
    t.changedAtMs = nowMs;
    changed->append(Copy(t));
}

QVector<TagState> TagCache::Read(int index, const QVector<uint32_t> &values, int64_t nowMs) {
    QVector<TagState> changed;
    std::lock_guard<std::mutex> lock(lock_);
    if (index < 0 || index >= tags_.size()) return changed;
    TagState &t = tags_[index];
    t.goodAtMs = nowMs;
    if (t.quality == Quality::Good && t.values == values) return changed;
    t.values = values;
    t.quality = Quality::Good;
    t.changedAtMs = nowMs;
    changed.append(Copy(t));
    return changed;
}

QVector<TagState> TagCache::Failed(int index, bool refused, int64_t nowMs) {
    QVector<TagState> changed;
    std::lock_guard<std::mutex> lock(lock_);
    if (index < 0 || index >= tags_.size()) return changed;
    TagState &t = tags_[index];
    if (refused)
        Change(t, Quality::Refused, nowMs, &changed);
    else if (t.quality == Quality::Good)
        Change(t, Quality::Stale, nowMs, &changed);
    return changed;
}

QVector<TagState> TagCache::Stale(int station, int64_t nowMs) {
    QVector<TagState> changed;
    std::lock_guard<std::mutex> lock(lock_);
    for (TagState &t : tags_)
        if (t.station == station && t.quality == Quality::Good) Change(t, Quality::Stale, nowMs, &changed);
    return changed;
}

QVector<TagState> TagCache::StationDown(int station, int64_t nowMs) {
    QVector<TagState> changed;
    std::lock_guard<std::mutex> lock(lock_);
    // Read or not, a tag of a station that does not answer says so.
    for (TagState &t : tags_)
        if (t.station == station) Change(t, Quality::LinkDown, nowMs, &changed);
    return changed;
}

QVector<TagState> TagCache::StationUp(int station, int64_t nowMs) {
    QVector<TagState> changed;
    std::lock_guard<std::mutex> lock(lock_);
    // Until their next read: the last good values, or none yet.
    for (TagState &t : tags_)
        if (t.station == station && t.quality == Quality::LinkDown)
            Change(t, t.goodAtMs ? Quality::Stale : Quality::Never, nowMs, &changed);
    return changed;
}

QVector<TagState> TagCache::Written(const Span &span, const QVector<uint32_t> &values, int64_t nowMs) {
    QVector<TagState> changed;
    std::lock_guard<std::mutex> lock(lock_);
    for (TagState &t : tags_) {
        if (t.station != span.station || t.tag.area != span.area) continue;
        const int from = std::max(t.tag.first, span.first);
        const int to = std::min(t.tag.first + t.tag.count, span.first + span.count);
        if (from >= to) continue;
        bool differs = false;
        for (int e = from; e < to; ++e) {
            const uint32_t v = values.value(e - span.first);
            uint32_t &held = t.values[e - t.tag.first];
            differs = differs || held != v;
            held = v;
        }
        // Only a tag whose values were current is current now: the rest of
        // a stale tag's elements are as old as they were.
        if (differs) {
            t.changedAtMs = nowMs;
            changed.append(Copy(t));
        }
    }
    return changed;
}

QVector<TagState> TagCache::Snapshot() const {
    std::lock_guard<std::mutex> lock(lock_);
    // A copy of its own, made under the lock: a copy sharing tags_ would
    // make the exchange thread's next change copy it, unordered with the
    // reader's reads.
    QVector<TagState> copy;
    copy.reserve(tags_.size());
    for (const TagState &t : tags_)
        copy.append(Copy(t));
    return copy;
}

TagState TagCache::At(int index) const {
    std::lock_guard<std::mutex> lock(lock_);
    return Copy(tags_.value(index));
}

bool TagCache::Covers(const Span &span) const {
    std::lock_guard<std::mutex> lock(lock_);
    for (int e = span.first; e < span.first + span.count;) {
        int next = e;
        for (const TagState &t : tags_) {
            if (t.quality != Quality::Good || t.station != span.station || t.tag.area != span.area) continue;
            if (t.tag.first <= e && e < t.tag.first + t.tag.count)
                next = std::max(next, t.tag.first + t.tag.count);
        }
        if (next == e) return false;
        e = next;
    }
    return true;
}

} // namespace fbgate
