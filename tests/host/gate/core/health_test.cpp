// A station's health in-process, on a clock the test moves: when it goes
// down (a run of abandonments, or failures for a while), when it comes
// back, and the time stamps it carries.
#include "host/gate/core/health.h"

#include <gtest/gtest.h>

using fbgate::HealthBook;
using fbgate::HealthRules;
using fbgate::ManualClock;
using fbgate::StationHealth;
using fbgate::StationState;

namespace {

TEST(GateHealth, DownAfterARunOfAbandonmentsOrAWindowOfFailures) {
    HealthRules rules;
    rules.downAfterAbandonments = 3;
    rules.downAfterMs = 3000;
    const struct {
        const char *what;
        std::vector<double> abandonedAtMs; // then, for the last: the change expected
        HealthBook::Change last;
    } cases[] = {
        {"two in a row: still up", {0, 10}, HealthBook::Same},
        {"the third in a row", {0, 10, 20}, HealthBook::WentDown},
        {"two, the window not over yet", {0, 2999}, HealthBook::Same},
        {"two, the window over", {0, 3000}, HealthBook::WentDown},
    };
    for (const auto &c : cases) {
        ManualClock clock;
        HealthBook book(rules, clock);
        book.Reset({1});
        ASSERT_EQ(book.Good(1, 0, 1.0), HealthBook::WentUp) << c.what;
        HealthBook::Change change = HealthBook::Same;
        for (const double t : c.abandonedAtMs)
            change = book.Abandoned(1, t, "no reply");
        EXPECT_EQ(change, c.last) << c.what;
        EXPECT_EQ(book.IsDown(1), c.last == HealthBook::WentDown) << c.what;
    }
}

TEST(GateHealth, AGoodReplyEndsTheRunAndBringsTheStationBack) {
    ManualClock clock(1'000'000);
    HealthBook book(HealthRules(), clock);
    book.Reset({1, 2});
    EXPECT_EQ(book.Overall(), StationState::Unknown);
    EXPECT_EQ(book.Of(1).state, StationState::Unknown);
    clock.Advance(500);
    EXPECT_EQ(book.Good(1, 500, 2.0), HealthBook::WentUp);
    EXPECT_EQ(book.Of(1).lastGoodUnixMs, 1'000'500);
    EXPECT_EQ(book.Of(1).changedUnixMs, 1'000'500);
    EXPECT_EQ(book.Overall(), StationState::Up);
    // Two abandonments, a good reply, two more: never three in a row.
    book.Abandoned(1, 600, "no reply");
    book.Abandoned(1, 700, "no reply");
    clock.Advance(300);
    EXPECT_EQ(book.Good(1, 800, 2.0), HealthBook::Same);
    EXPECT_EQ(book.Of(1).lastGoodUnixMs, 1'000'800);
    EXPECT_EQ(book.Of(1).changedUnixMs, 1'000'500) << "no change of state";
    book.Abandoned(1, 900, "no reply");
    EXPECT_EQ(book.Abandoned(1, 1000, "no reply"), HealthBook::Same);
    clock.Advance(1000);
    EXPECT_EQ(book.Abandoned(1, 1100, "link down"), HealthBook::WentDown);
    const StationHealth h = book.Of(1);
    EXPECT_EQ(h.state, StationState::Down);
    EXPECT_EQ(h.why, "link down");
    EXPECT_EQ(h.changedUnixMs, 1'001'800);
    EXPECT_EQ(h.abandonments, 5u);
    EXPECT_EQ(h.consecutiveAbandonments, 3);
    // Station 2 never heard: the link as a whole is down.
    EXPECT_EQ(book.Overall(), StationState::Down);
    clock.Advance(5000);
    EXPECT_EQ(book.Good(1, 6100, 3.0), HealthBook::WentUp);
    EXPECT_EQ(book.Of(1).changedUnixMs, 1'006'800);
    EXPECT_TRUE(book.Of(1).why.isEmpty());
    EXPECT_EQ(book.Of(1).consecutiveAbandonments, 0);
}

TEST(GateHealth, LatencyPercentilesOfTheGoodReplies) {
    ManualClock clock;
    HealthBook book(HealthRules(), clock);
    book.Reset({1});
    for (int i = 1; i <= 100; ++i)
        book.Good(1, i, i); // 1 to 100 ms
    const StationHealth h = book.Of(1);
    EXPECT_EQ(h.good, 100u);
    EXPECT_NEAR(h.latencyP50Ms, 51, 1);
    EXPECT_NEAR(h.latencyP99Ms, 100, 1);
}

} // namespace

// The line as a whole: when every station on it is silent, all go down.
TEST(GateHealth, ASilentLineTakesEveryStationDown) {
    ManualClock clock;
    HealthBook b(HealthRules{3, 3000}, clock);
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
        EXPECT_EQ(b.Of(s).state, StationState::Down) << s;
    EXPECT_EQ(b.Of(3).why, QString("the link does not answer"));
    // Each comes back on its own reply.
    EXPECT_EQ(b.Good(2, 400, 1), HealthBook::WentUp);
    EXPECT_EQ(b.Of(1).state, StationState::Down);
}

TEST(GateHealth, OneSilentStationLeavesTheLineUp) {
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
        ManualClock clock;
        HealthBook b(HealthRules{3, 3000}, clock);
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
        EXPECT_EQ(b.Of(1).state, StationState::Up) << c.what;
    }
}
