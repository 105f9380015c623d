// fbgate's output and log lines, written by one thread of their own
// (fbgate-log): any thread hands a line over and goes on, so a stalled
// stderr (a full pipe, a slow journal) never stalls the exchange thread,
// a Modbus client or the broker. Lines keep the order they were handed in,
// across both streams. While the writer is behind by more than a bound,
// new lines are dropped and counted, and the count is written once it
// catches up.
#ifndef FBGATE_LOG_QUEUE_H
#define FBGATE_LOG_QUEUE_H

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace fbgate {

class LogQueue {
public:
    // Bytes waiting to be written beyond which new lines are dropped.
    static constexpr size_t kMaxWaitingBytes = 4 * 1024 * 1024;

    LogQueue();
    // Writes every line handed in, then ends the thread.
    ~LogQueue();
    LogQueue(const LogQueue &) = delete;
    LogQueue &operator=(const LogQueue &) = delete;

    // Queues text for `to`; returns at once.
    void Write(FILE *to, const QString &text);
    // Returns once everything handed in so far is written and flushed.
    void Flush();
    // Lines dropped so far because the writer was too far behind.
    uint64_t Dropped() const;

private:
    void Run();

    mutable std::mutex lock_;
    std::condition_variable wake_, drained_;
    std::deque<std::pair<FILE *, QByteArray>> lines_;
    size_t waitingBytes_ = 0;
    uint64_t dropped_ = 0, droppedSinceNote_ = 0;
    FILE *droppedFrom_ = nullptr; // the stream the last dropped line was for
    uint64_t handedIn_ = 0, written_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace fbgate

#endif
