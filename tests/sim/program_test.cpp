// The built-in program that gives a poll live data: scan counter, blinking
// output, timer and counter, run only while the PLC is in RUN.
#include "../support/frames.h"
#include "fbsim.h"

#include <gtest/gtest.h>

using fbsim::Config;
using fbsim::Simulator;
using testframes::Fatek;

namespace {

class Program : public ::testing::Test {
protected:
    Program() : sim(RunConfig()) {}
    static Config RunConfig() {
        Config c;
        c.run = true;
        return c;
    }
    uint32_t Get(const char *element) {
        uint32_t v = 0xDEADBEEF;
        EXPECT_TRUE(sim.Read(1, element, v)) << element;
        return v;
    }
    Simulator sim;
};

TEST_F(Program, StartsInRunAndCountsScans) {
    EXPECT_TRUE(sim.Running(1));
    sim.Advance(1000);
    EXPECT_EQ(Get("D0"), 100u);
    EXPECT_EQ(Get("DRC200"), 100u);
    // Time left over from one call is carried into the next.
    for (int i = 0; i < 10; ++i)
        sim.Advance(3);
    EXPECT_EQ(Get("D0"), 103u);
}

TEST_F(Program, OutputBlinksAtOneHertz) {
    sim.Advance(490);
    EXPECT_EQ(Get("Y0"), 0u);
    sim.Advance(10);
    EXPECT_EQ(Get("Y0"), 1u);
    sim.Advance(500);
    EXPECT_EQ(Get("Y0"), 0u);
}

TEST_F(Program, TimerContactFollowsItsRegister) {
    sim.Advance(990);
    EXPECT_EQ(Get("RT0"), 99u);
    EXPECT_EQ(Get("T0"), 0u);
    sim.Advance(10);
    EXPECT_EQ(Get("RT0"), 100u);
    EXPECT_EQ(Get("T0"), 1u);
    sim.Advance(1000);
    EXPECT_EQ(Get("RT0"), 0u);
    EXPECT_EQ(Get("T0"), 0u);
}

TEST_F(Program, CounterCountsBlinksUpToTen) {
    // Rising edges of Y0 at 0.5 s, 1.5 s, ...: the tenth at 9.5 s.
    sim.Advance(9490);
    EXPECT_EQ(Get("RC0"), 9u);
    EXPECT_EQ(Get("C0"), 0u);
    sim.Advance(10);
    EXPECT_EQ(Get("RC0"), 10u);
    EXPECT_EQ(Get("C0"), 1u);
    sim.Advance(1000);
    EXPECT_EQ(Get("RC0"), 0u);
    EXPECT_EQ(Get("C0"), 0u);
}

TEST_F(Program, StopHaltsItAndDisabledPointsAreLeftAlone) {
    sim.Advance(100);
    EXPECT_EQ(sim.Handle(Fatek("01410F8")).bytes, Fatek("01410F8"));
    sim.Advance(1000);
    EXPECT_EQ(Get("D0"), 10u);

    sim.SetRunning(1, true);
    ASSERT_TRUE(sim.SetDisabled(1, "Y0", true));
    sim.Advance(2000);
    EXPECT_EQ(Get("D0"), 210u);
    EXPECT_EQ(Get("Y0"), 0u);
    EXPECT_EQ(Get("RC0"), 0u);
}

// "run": true in a memory file starts the program on that station alone.
TEST(ProgramOff, MemoryFileRunStartsItOnItsStation) {
    Config c;
    c.stations = {1, 2};
    Simulator sim{c};
    QString error;
    ASSERT_TRUE(sim.LoadJson(R"({"1": {"run": true}, "2": {"D100": 5}})", &error)) << error.toStdString();
    sim.Advance(1000);
    uint32_t d0 = 0, other = 1;
    EXPECT_TRUE(sim.Read(1, "D0", d0));
    EXPECT_TRUE(sim.Read(2, "D0", other));
    EXPECT_EQ(d0, 100u);
    EXPECT_EQ(other, 0u);
    EXPECT_TRUE(sim.Running(1));
    EXPECT_FALSE(sim.Running(2));
}

TEST(ProgramOff, NothingMovesWithoutRun) {
    Simulator sim{Config{}};
    sim.SetRunning(1, true);
    sim.Advance(5000);
    uint32_t v = 1;
    EXPECT_TRUE(sim.Read(1, "D0", v));
    EXPECT_EQ(v, 0u);
}

} // namespace
