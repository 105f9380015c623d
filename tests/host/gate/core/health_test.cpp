// The health book in-process: a station's own run of abandonments, and a
// line that goes silent taking every station down with it.
#include "host/gate/core/health.h"

#include <gtest/gtest.h>

using fbgate::HealthBook;
using fbgate::HealthRules;
using fbgate::StationHealth;
using fbgate::StationState;

namespace {

fbgate::StationState StateOf(const HealthBook &b, int station) {
    return b.Of(station).state;
}

} // namespace

TEST(HealthBook, ASilentLineTakesEveryStationDown) {
    HealthBook b(HealthRules{3, 3000});
    b.Reset({1, 2, 3});
    b.Good(1, 0, 1);
    b.Good(2, 0, 1);
    // Stations 1 and 2 in turn, nothing answers in between.
    EXPECT_EQ(b.Abandoned(1, 100, "no reply"), HealthBook::Same);
    EXPECT_TRUE(b.LineDown(100, "the link does not answer").isEmpty());
    EXPECT_EQ(b.Abandoned(2, 800, "no reply"), HealthBook::Same);
    EXPECT_TRUE(b.LineDown(800, "the link does not answer").isEmpty());
    // Three in a row, but the line silent for less than half of 3 s.
    EXPECT_EQ(b.Abandoned(1, 1500, "no reply"), HealthBook::Same);
    EXPECT_TRUE(b.LineDown(1500, "the link does not answer").isEmpty());
    EXPECT_EQ(b.Abandoned(2, 1600, "no reply"), HealthBook::Same);
    EXPECT_EQ(b.LineDown(1600, "the link does not answer"), (QVector<int>{1, 2, 3}));
    for (const int s : {1, 2, 3})
        EXPECT_EQ(StateOf(b, s), StationState::Down) << s;
    EXPECT_EQ(b.Of(3).why, QString("the link does not answer"));
    // Each comes back on its own reply.
    EXPECT_EQ(b.Good(2, 400, 1), HealthBook::WentUp);
    EXPECT_EQ(StateOf(b, 1), StationState::Down);
}

TEST(HealthBook, OneSilentStationLeavesTheLineUp) {
    const struct {
        const char *what;
        std::vector<int> abandoned; // stations, in order; 0: a good reply of station 1
    } cases[] = {
        {"one station's abandonments in a row", {3, 3, 3, 3}},
        {"good replies between two stations' failures", {3, 2, 0, 3, 2, 0, 3}},
        {"probes of two down stations, station 1 idle",
         {3, 0, 3, 0, 3, 0, 2, 0, 2, 0, 2, 0, 3, 2, 3, 2, 3, 2}},
    };
    for (const auto &c : cases) {
        HealthBook b(HealthRules{3, 3000});
        b.Reset({1, 2, 3});
        b.Good(1, 0, 1);
        double now = 0;
        for (const int s : c.abandoned) {
            now += 1000;
            if (s == 0)
                b.Good(1, now, 1);
            else
                b.Abandoned(s, now, "no reply");
            // A good reply between the failures keeps the line up; once a
            // station is down its probes say nothing of the others.
            EXPECT_TRUE(b.LineDown(now, "the link does not answer").isEmpty()) << c.what << " at " << now;
        }
        EXPECT_EQ(StateOf(b, 1), StationState::Up) << c.what;
    }
}
