// The gateway's time, through one interface: the steady milliseconds that
// windows, back-offs, timeouts, heartbeats and batching are measured in,
// and the wall clock that time stamps are given in. fbgate runs on
// SystemClock(); a test hands a ManualClock to the parts it builds and
// moves time instead of sleeping.
#ifndef FBGATE_CLOCK_H
#define FBGATE_CLOCK_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace fbgate {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds of a clock that never jumps (its zero is arbitrary).
    virtual int64_t SteadyMs() const = 0;
    // Milliseconds since the Unix epoch.
    virtual int64_t WallMs() const = 0;
    // The longest a real wait (a condition variable, a poll) may take
    // before the waiter looks at this clock again: for the system clock
    // as long as the wait asks, for a clock a test moves a millisecond.
    virtual int64_t LookEveryMs() const = 0;

    // Waits on `wake` (with `lock` held) until pred() holds or this clock
    // reaches untilMs; pred()'s last value.
    template <class Pred>
    bool WaitUntil(std::condition_variable &wake, std::unique_lock<std::mutex> &lock, int64_t untilMs,
                   Pred pred) const {
        while (!pred()) {
            const int64_t left = untilMs - SteadyMs();
            if (left <= 0) return pred();
            wake.wait_for(lock, std::chrono::milliseconds(std::min(left, LookEveryMs())));
        }
        return true;
    }
};

// The system's clocks: std::chrono::steady_clock and system_clock.
const Clock &SystemClock();

// A clock that moves only when told: starts at steady 0 and at the given
// wall time.
class ManualClock : public Clock {
public:
    explicit ManualClock(int64_t wallStartMs = 1700000000000) : wallStart_(wallStartMs) {}
    int64_t SteadyMs() const override { return now_.load(); }
    int64_t WallMs() const override { return wallStart_ + now_.load(); }
    int64_t LookEveryMs() const override { return 1; }
    void Advance(int64_t ms) { now_.fetch_add(ms); }

private:
    const int64_t wallStart_;
    std::atomic<int64_t> now_{0};
};

} // namespace fbgate

#endif
