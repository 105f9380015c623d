// Memory files: loading the initial memory and dumping it back.
#include "fbsim.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using fbsim::Config;
using fbsim::Simulator;

namespace {

Config TwoStations() {
    Config c;
    c.stations = {1, 3};
    return c;
}

uint32_t Get(const Simulator &sim, int station, const char *element) {
    uint32_t v = 0xDEADBEEF;
    EXPECT_TRUE(sim.Read(station, element, v)) << element;
    return v;
}

TEST(Json, LoadsValuesRunsFlagsAndRunState) {
    Simulator sim{TwoStations()};
    QString error;
    ASSERT_TRUE(sim.LoadJson(R"({"1": {"run": true, "D100": 5, "D200": [1, 2, 65535], "M4": 1,
                                       "DRC200": 70000, "DD10": 305419896, "WY0": 32769,
                                       "disabled": ["Y7", "M4"]},
                                 "3": {"R5000": 9}})",
                             &error))
        << error.toStdString();
    EXPECT_TRUE(sim.Running(1));
    EXPECT_FALSE(sim.Running(3));
    EXPECT_EQ(Get(sim, 1, "D100"), 5u);
    EXPECT_EQ(Get(sim, 1, "D201"), 2u);
    EXPECT_EQ(Get(sim, 1, "D202"), 65535u);
    EXPECT_EQ(Get(sim, 1, "M4"), 1u);
    EXPECT_EQ(Get(sim, 1, "DRC200"), 70000u);
    EXPECT_EQ(Get(sim, 1, "D11"), 0x1234u);
    EXPECT_EQ(Get(sim, 1, "Y15"), 1u);
    EXPECT_EQ(Get(sim, 3, "R5000"), 9u);
    EXPECT_EQ(Get(sim, 3, "D100"), 0u);
    bool disabled = false;
    EXPECT_TRUE(sim.Disabled(1, "Y7", disabled));
    EXPECT_TRUE(disabled);
}

TEST(Json, BadDocumentsAreReported) {
    const char *bad[] = {
        "{",                              // not JSON
        "[1, 2]",                         // not an object of stations
        R"({"2": {"D0": 1}})",            // station not simulated
        R"({"1": {"Q0": 1}})",            // no such element
        R"({"1": {"D4096": 1}})",         // outside the profile
        R"({"1": {"D0": 65536}})",        // does not fit 16 bits
        R"({"1": {"D0": -1}})",           // negative
        R"({"1": {"D0": "7"}})",          // not a number
        R"({"1": {"disabled": ["D0"]}})", // only points have the flag
    };
    for (const char *doc : bad) {
        Simulator sim{TwoStations()};
        QString error;
        EXPECT_FALSE(sim.LoadJson(doc, &error)) << doc;
        EXPECT_FALSE(error.isEmpty()) << doc;
    }
}

TEST(Json, DumpListsWhatIsSet) {
    Simulator sim{TwoStations()};
    ASSERT_TRUE(sim.Write(1, "D100", 7));
    ASSERT_TRUE(sim.Write(1, "X3", 1));
    ASSERT_TRUE(sim.Write(1, "DRC255", 4000000000u));
    ASSERT_TRUE(sim.SetDisabled(1, "S9", true));
    sim.SetRunning(3, true);
    const QJsonObject dump = QJsonDocument::fromJson(sim.DumpJson()).object();
    const QJsonObject expected =
        QJsonDocument::fromJson(
            R"({"1": {"run": false, "D100": 7, "X3": 1, "DRC255": 4000000000, "disabled": ["S9"]},
                                    "3": {"run": true}})")
            .object();
    EXPECT_EQ(dump, expected) << sim.DumpJson().constData();
}

TEST(Json, DumpLoadsBackIntoTheSameMemory) {
    Simulator a{TwoStations()};
    ASSERT_TRUE(a.LoadJson(R"({"1": {"D0": [1, 2, 3], "RT5": 9, "RC199": 8, "F8191": 1, "C255": 1},
                               "3": {"run": true, "M2001": 1, "DRC201": 123456, "disabled": ["X0"]}})",
                           nullptr));
    Simulator b{TwoStations()};
    QString error;
    ASSERT_TRUE(b.LoadJson(a.DumpJson(), &error)) << error.toStdString();
    EXPECT_EQ(b.DumpJson(), a.DumpJson());
    EXPECT_EQ(Get(b, 1, "D2"), 3u);
    EXPECT_EQ(Get(b, 3, "DRC201"), 123456u);
}

} // namespace
