#include "host/gate/core/clock.h"

#include <limits>

namespace fbgate {
namespace {

class SystemClockImpl : public Clock {
public:
    int64_t SteadyMs() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    int64_t WallMs() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    int64_t LookEveryMs() const override { return std::numeric_limits<int32_t>::max(); }
};

} // namespace

const Clock &SystemClock() {
    static const SystemClockImpl clock;
    return clock;
}

} // namespace fbgate
