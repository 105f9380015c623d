// Where value messages go when the MQTT backlog in memory is full: a store
// on disk (the history file's) that keeps them in order until the broker
// is back. The bridge's worker alone calls it; Size() may be read anywhere.
#ifndef FBGATE_BACKLOG_SPILL_H
#define FBGATE_BACKLOG_SPILL_H

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <vector>

namespace fbgate {

struct SpilledMessage {
    QString topic;
    QByteArray payload;
};

class BacklogSpill {
public:
    virtual ~BacklogSpill() = default;
    // Appends, in order, after what is kept. Past the store's limit the
    // oldest kept go; their number into *dropped. False, with *error, when
    // nothing could be stored (then none of `messages` is kept).
    virtual bool Put(const std::vector<SpilledMessage> &messages, size_t *dropped, QString *error) = 0;
    // The oldest `max` kept, in order, still kept.
    virtual std::vector<SpilledMessage> Peek(size_t max) = 0;
    // Forgets the oldest `count` (those Peek gave and the broker took).
    virtual void Drop(size_t count) = 0;
    virtual void Clear() = 0;
    virtual size_t Size() const = 0;
};

} // namespace fbgate

#endif
