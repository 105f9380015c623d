// The gateway's scheduling in-process, seen in the frames it sends: a
// write asked for while a long poll cycle runs goes out ahead of the
// cycle's remaining reads, and a one-shot read of an element nobody polls
// likewise; polling then goes on.
#include "protocol/areas.h"
#include "tests/host/gate/gateway_fixture.h"

#include <mutex>
#include <thread>

using namespace fbgate;

namespace {

class Scheduler : public gatetest::InProcessGateway {
protected:
    void BeforeStart() override {
        gateway->SetFrameLog([this](const fbhost::FrameEvent &e) {
            if (e.direction != fbhost::FrameDirection::Out) return;
            std::lock_guard<std::mutex> guard(sentLock);
            sent.append(e.bytes);
        });
    }
    void SetUp() override {
        // Eight frames a cycle (32 registers a frame).
        settings.maxUnitsPerFrame = 32;
        StartGateway({"D0:32", "D100:32", "D200:32", "D300:32", "D400:32", "D500:32", "D600:32", "D700:32"});
    }
    int Sent() {
        std::lock_guard<std::mutex> guard(sentLock);
        return sent.size();
    }
    // Frames sent from `from` on up to the first whose command (bytes 4-5
    // of a Fatek ASCII frame: STX, station, command) is `command`; -1 if
    // none.
    int FramesBefore(int from, const QByteArray &command) {
        std::lock_guard<std::mutex> guard(sentLock);
        for (int i = from; i < sent.size(); ++i)
            if (sent[i].mid(3, 2) == command) return i - from;
        return -1;
    }
    std::mutex sentLock;
    QVector<QByteArray> sent;
};

TEST_F(Scheduler, AWriteGoesAheadOfTheRunningPollCycle) {
    for (int round = 0; round < 5; ++round) {
        const int before = Sent();
        ASSERT_EQ(gateway->Write(Span{1, AreaD, 1000, 1}, {static_cast<uint32_t>(round)}), Outcome::Ok);
        // At most the read in flight when it was asked for (and one that
        // began as the test looked) goes first, of a cycle of eight.
        const int ahead = FramesBefore(before, "47");
        ASSERT_GE(ahead, 0) << "no write frame";
        EXPECT_LE(ahead, 2) << "round " << round;
    }
    // Polling goes on.
    const uint64_t cycles = gateway->Stats().cycles;
    EXPECT_TRUE(Becomes([&] { return gateway->Stats().cycles >= cycles + 2; }));
}

TEST_F(Scheduler, AOneShotReadGoesAheadOfTheRunningPollCycle) {
    for (int round = 0; round < 5; ++round) {
        const int before = Sent();
        QVector<uint32_t> values;
        ASSERT_EQ(gateway->Read(Span{1, AreaD, 2000, 2}, &values), Outcome::Ok);
        EXPECT_EQ(values.size(), 2);
        // Read frames all say 46: the one-shot is the frame for D2000.
        std::lock_guard<std::mutex> guard(sentLock);
        int ahead = -1;
        for (int i = before; i < sent.size() && ahead < 0; ++i)
            if (sent[i].mid(3, 2) == "46" && sent[i].mid(7, 6) == "D02000") ahead = i - before;
        ASSERT_GE(ahead, 0) << "no read of D2000";
        EXPECT_LE(ahead, 2) << "round " << round;
    }
}

} // namespace
