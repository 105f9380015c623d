// The MQTT backlog's overflow in the history file: a table of its own,
// mqtt_backlog, on a connection of its own (the history's writer keeps
// its own; SQLite's WAL lets both write, one at a time).
#ifndef FBGATE_HISTORY_SPILL_H
#define FBGATE_HISTORY_SPILL_H

#include "host/gate/core/backlog_spill.h"

#include <atomic>

struct sqlite3;

namespace fbgate {

class HistorySpill : public BacklogSpill {
public:
    ~HistorySpill() override;
    // Opens the file (made if need be) and empties the table: what an
    // earlier run kept belonged to its own session. At most `limit`
    // messages are kept.
    bool Open(const QString &path, size_t limit, QString *error);

    bool Put(const std::vector<SpilledMessage> &messages, size_t *dropped, QString *error) override;
    std::vector<SpilledMessage> Peek(size_t max) override;
    void Drop(size_t count) override;
    void Clear() override;
    size_t Size() const override { return size_.load(); }

private:
    sqlite3 *db_ = nullptr;
    size_t limit_ = 0;
    std::atomic<size_t> size_{0};
};

} // namespace fbgate

#endif
