// Several PLCs on one line: each station has its own memory, only frames
// addressed to one of them are answered, and broadcasts reach all silently.
#include "fbsim.h"
#include "frames.h"

#include <gtest/gtest.h>

using fbsim::Config;
using fbsim::Simulator;
using simtest::F;

namespace {

Config Stations(std::vector<int> s) {
    Config c;
    c.stations = std::move(s);
    return c;
}

TEST(Stations, EachHasItsOwnMemory) {
    Simulator sim{Stations({1, 2, 5})};
    EXPECT_EQ(sim.Handle(F("024701D00100010228")).bytes, F("02470FF"));
    EXPECT_EQ(sim.Handle(F("014601D0010063")).bytes, F("014600000BD"));
    EXPECT_EQ(sim.Handle(F("024601D0010064")).bytes, F("024600102C1"));
    EXPECT_EQ(sim.Handle(F("0540CB")).bytes, F("054000000001B"));
    uint32_t v = 0;
    EXPECT_TRUE(sim.Read(2, "D100", v));
    EXPECT_EQ(v, 0x0102u);
    EXPECT_TRUE(sim.Read(5, "D100", v));
    EXPECT_EQ(v, 0u);
}

TEST(Stations, OthersAreNotAnswered) {
    Simulator sim{Stations({1, 2, 5})};
    EXPECT_TRUE(sim.Handle(F("0340C9")).bytes.isEmpty());
    EXPECT_TRUE(sim.Handle(F("0A40D7")).bytes.isEmpty());
    EXPECT_EQ(sim.RequestCount(), 0u);
}

TEST(Stations, BroadcastIsCarriedOutWithoutReply) {
    Simulator sim{Stations({1, 2, 5})};
    EXPECT_TRUE(sim.Handle(F("00423M000109")).bytes.isEmpty());
    for (int s : {1, 2, 5}) {
        uint32_t v = 0;
        EXPECT_TRUE(sim.Read(s, "M1", v));
        EXPECT_EQ(v, 1u) << "station " << s;
    }
}

TEST(Stations, HighestStationNumber) {
    Simulator sim{Stations({254})};
    EXPECT_EQ(sim.Handle(F("FE40F1")).bytes, F("FE40000000041"));
    EXPECT_TRUE(sim.Handle(F("0140C7")).bytes.isEmpty());
    EXPECT_EQ(sim.Stations(), std::vector<int>{254});
}

} // namespace
