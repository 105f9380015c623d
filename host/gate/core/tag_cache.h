// The one place every polled tag's values, quality and age live. The
// exchange thread writes it (reads that ended or failed, stations going
// down and up, writes the PLC acknowledged); the board, MQTT, Sparkplug,
// the history and the diagnostics read copies of it. A tag is known by
// its index, its place in the configuration: tags over the same elements
// are tags of their own.
#ifndef FBGATE_TAG_CACHE_H
#define FBGATE_TAG_CACHE_H

#include "host/core/tags.h"
#include "host/gate/core/vocabulary.h"

#include <QVector>
#include <cstdint>
#include <mutex>

namespace fbgate {

struct TagState {
    int index = -1; // in the configuration, and in every copy of the cache
    fbhost::Tag tag;
    int station = 0;
    QVector<uint32_t> values; // one per element (a DRC counter is one element)
    Quality quality = Quality::Never;
    int64_t goodAtMs = 0;    // wall clock (ms since the epoch) of the last read that ended well; 0 none
    int64_t changedAtMs = 0; // wall clock of the last change of values or quality; 0 none
    // Whether the PLC ever answered a read of the tag (values or a refusal).
    bool Answered() const { return goodAtMs != 0 || quality == Quality::Refused; }
};

// A run of elements of one area on one station; count in elements
// (points, registers, or 32-bit counters for DRC).
struct Span {
    int station = 1;
    int area = AreaD;
    int first = 0;
    int count = 1;
};

class TagCache {
public:
    void Add(const fbhost::Tag &tag, int station);
    int Size() const;
    // A new tag list: tag i takes the state of old tag fromOld[i] (its
    // values, quality and age, its index now i), or starts unread when
    // fromOld[i] is -1. Returns the old tags no new one took.
    QVector<TagState> Replace(const QVector<TagState> &tags, const QVector<int> &fromOld);

    // The exchange thread's news; each returns the tags it changed.
    // A read that ended well with these values.
    QVector<TagState> Read(int index, const QVector<uint32_t> &values, int64_t nowMs);
    // A read that did not: refused by the PLC, or failed (stale once it had values).
    QVector<TagState> Failed(int index, bool refused, int64_t nowMs);
    // Every tag of the station: its values may be behind the PLC.
    QVector<TagState> Stale(int station, int64_t nowMs);
    // The station went down (every tag of it says so) or came up again.
    QVector<TagState> StationDown(int station, int64_t nowMs);
    QVector<TagState> StationUp(int station, int64_t nowMs);
    // The PLC acknowledged a write of these elements: the tags over them
    // hold the written values at once.
    QVector<TagState> Written(const Span &span, const QVector<uint32_t> &values, int64_t nowMs);

    // Copies for readers.
    QVector<TagState> Snapshot() const;
    TagState At(int index) const;
    // Whether good reads of the station's tags cover every element of the span.
    bool Covers(const Span &span) const;

private:
    void Change(TagState &t, Quality q, int64_t nowMs, QVector<TagState> *changed);

    mutable std::mutex lock_;
    QVector<TagState> tags_;
};

} // namespace fbgate

#endif
