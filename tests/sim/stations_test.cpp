// Several PLCs on one line: each station has its own memory, only frames
// addressed to one of them are answered, and broadcasts reach all silently.
#include "../support/frames.h"
#include "fbsim.h"

#include <gtest/gtest.h>

using fbsim::Config;
using fbsim::Simulator;
using testframes::Fatek;

namespace {

// Puts several stations, or just the highest one, into one Simulator and sends it frames addressed
// to listed, unlisted and broadcast stations. The replies show who answers, and Read shows whose
// memory has changed.
Config Stations(std::vector<int> s) {
    Config c;
    c.stations = std::move(s);
    return c;
}

TEST(Stations, EachHasItsOwnMemory) {
    Simulator sim{Stations({1, 2, 5})};
    EXPECT_EQ(sim.Handle(Fatek("024701D00100010228")).bytes, Fatek("02470FF"));
    // D100 was written on station 2 only, so station 1 still gives 0000 while station 2 gives
    // 0102.
    EXPECT_EQ(sim.Handle(Fatek("014601D0010063")).bytes, Fatek("014600000BD"));
    EXPECT_EQ(sim.Handle(Fatek("024601D0010064")).bytes, Fatek("024600102C1"));
    EXPECT_EQ(sim.Handle(Fatek("0540CB")).bytes, Fatek("054000000001B"));
    uint32_t v = 0;
    EXPECT_TRUE(sim.Read(2, "D100", v));
    EXPECT_EQ(v, 0x0102u);
    EXPECT_TRUE(sim.Read(5, "D100", v));
    EXPECT_EQ(v, 0u);
}

TEST(Stations, OthersAreNotAnswered) {
    Simulator sim{Stations({1, 2, 5})};
    EXPECT_TRUE(sim.Handle(Fatek("0340C9")).bytes.isEmpty());
    // Station numbers are two hexadecimal digits: 0A is station 10.
    EXPECT_TRUE(sim.Handle(Fatek("0A40D7")).bytes.isEmpty());
    // Frames for stations that are not there do not count as requests.
    EXPECT_EQ(sim.RequestCount(), 0u);
}

TEST(Stations, BroadcastIsCarriedOutWithoutReply) {
    Simulator sim{Stations({1, 2, 5})};
    EXPECT_TRUE(sim.Handle(Fatek("00423M000109")).bytes.isEmpty());
    for (int s : {1, 2, 5}) {
        uint32_t v = 0;
        EXPECT_TRUE(sim.Read(s, "M1", v));
        EXPECT_EQ(v, 1u) << "station " << s;
    }
}

TEST(Stations, HighestStationNumber) {
    Simulator sim{Stations({254})};
    // FE is 254, the highest station.
    EXPECT_EQ(sim.Handle(Fatek("FE40F1")).bytes, Fatek("FE40000000041"));
    EXPECT_TRUE(sim.Handle(Fatek("0140C7")).bytes.isEmpty());
    EXPECT_EQ(sim.Stations(), std::vector<int>{254});
}

} // namespace
