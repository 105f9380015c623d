// A station that stops answering is probed with back-off, on the
// gateway's clock: the test moves a ManualClock and counts the frames to
// the silent station, so the 250, 500 and 1000 ms between probes cost no
// sleep. Station 2 is named by a tag but the embedded PLC answers only
// station 1.
#include "tests/host/gate/gateway_fixture.h"

#include <mutex>

using namespace fbgate;

namespace {

class Probes : public gatetest::InProcessGateway {
protected:
    void BeforeStart() override {
        gateway->SetFrameLog([this](const fbhost::FrameEvent &e) {
            // STX, then the station in two hex digits.
            if (e.direction == fbhost::FrameDirection::Out && e.bytes.mid(1, 2) == "02") ++toStation2;
        });
    }
    void SetUp() override {
        clock = &manual;
        settings.exchange.timeoutMs = 30; // a silent station costs 30 ms of real time a frame
        settings.retryLimit = 0;
        StartGateway({"D0:4", "D0@2"});
    }
    // Moves the clock, then lets the gateway act on it: 100 ms of real
    // time, longer than a silent frame's timeout.
    void Move(int64_t ms) {
        manual.Advance(ms);
        QThread::msleep(100);
    }
    StationHealth Station2() {
        for (const StationHealth &h : gateway->Health())
            if (h.station == 2) return h;
        return StationHealth();
    }
    ManualClock manual;
    std::atomic<int> toStation2{0};
};

TEST_F(Probes, ASilentStationIsProbedWithBackOffOnTheGatewaysClock) {
    // Poll cycles come every 20 ms of the clock: three abandonments in a
    // row take station 2 down.
    for (int i = 0; i < 100 && Station2().state != StationState::Down; ++i)
        Move(20);
    const StationHealth down = Station2();
    ASSERT_EQ(down.state, StationState::Down);
    EXPECT_EQ(toStation2.load(), 3) << "three polls, no retries";
    // When it went down, on the clock (its wall time began at the default).
    const int64_t wentDown = down.changedUnixMs - ManualClock().WallMs();
    const auto to = [&](int64_t sinceDown) { Move(wentDown + sinceDown - manual.SteadyMs()); };
    to(240);
    EXPECT_EQ(toStation2.load(), 3) << "probed before 250 ms";
    to(260);
    EXPECT_EQ(toStation2.load(), 4) << "the first probe, 250 ms after";
    // The next one 500 ms after the first ended (at 260), then 1000 ms.
    to(740);
    EXPECT_EQ(toStation2.load(), 4);
    to(780);
    EXPECT_EQ(toStation2.load(), 5);
    to(1760);
    EXPECT_EQ(toStation2.load(), 5);
    to(1800);
    EXPECT_EQ(toStation2.load(), 6);
    EXPECT_EQ(Station2().state, StationState::Down);
    // Station 1 went on answering meanwhile.
    EXPECT_EQ(gateway->LinkState(), StationState::Up);
}

} // namespace
