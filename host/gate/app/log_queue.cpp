#include "host/gate/app/log_queue.h"

#include "host/core/thread_name.h"

namespace fbgate {

LogQueue::LogQueue() {
    thread_ = std::thread([this] {
        fbhost::NameThisThread("fbgate-log");
        Run();
    });
}

LogQueue::~LogQueue() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void LogQueue::Write(FILE *to, const QString &text) {
    QByteArray bytes = text.toUtf8();
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (waitingBytes_ + static_cast<size_t>(bytes.size()) > kMaxWaitingBytes) {
            ++dropped_;
            ++droppedSinceNote_;
            droppedFrom_ = to;
            return;
        }
        waitingBytes_ += static_cast<size_t>(bytes.size());
        lines_.emplace_back(to, std::move(bytes));
        ++handedIn_;
    }
    wake_.notify_one();
}

void LogQueue::Flush() {
    std::unique_lock<std::mutex> lock(lock_);
    const uint64_t until = handedIn_;
    drained_.wait(lock, [&] { return written_ >= until; });
}

uint64_t LogQueue::Dropped() const {
    std::lock_guard<std::mutex> lock(lock_);
    return dropped_;
}

void LogQueue::Run() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !lines_.empty(); });
        if (lines_.empty() && stopping_) break;
        std::deque<std::pair<FILE *, QByteArray>> batch;
        batch.swap(lines_);
        const uint64_t dropped = droppedSinceNote_;
        FILE *droppedFrom = droppedFrom_;
        droppedSinceNote_ = 0;
        lock.unlock();
        // The writing, the only I/O here, is done without the lock. The
        // lines dropped came after those of the batch.
        FILE *last = nullptr;
        size_t bytes = 0;
        for (const auto &line : batch) {
            if (last && line.first != last) fflush(last);
            fwrite(line.second.constData(), 1, static_cast<size_t>(line.second.size()), line.first);
            last = line.first;
            bytes += static_cast<size_t>(line.second.size());
        }
        if (last) fflush(last);
        if (dropped > 0 && droppedFrom) {
            const QByteArray note = QString("fbgate: %1 log line%2 dropped: the output did not keep up\n")
                                        .arg(dropped)
                                        .arg(dropped == 1 ? "" : "s")
                                        .toUtf8();
            fwrite(note.constData(), 1, static_cast<size_t>(note.size()), droppedFrom);
            fflush(droppedFrom);
        }
        lock.lock();
        waitingBytes_ -= bytes;
        written_ += batch.size();
        drained_.notify_all();
    }
}

} // namespace fbgate
