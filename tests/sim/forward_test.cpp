// The forwarding link: binary frames that describe a request, against
// hand-written frames and replies (the read and write frames are the
// worked examples of the format).
#include "../support/frames.h"
#include "fbsim.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

using fbsim::Config;
using fbsim::Simulator;
using testframes::Fatek;

namespace {

QByteArray Bytes(const char *hex) {
    return QByteArray::fromHex(QByteArray(hex));
}

struct ForwardCase {
    const char *what;
    std::function<void(Simulator &)> before;
    const char *frame; // hex bytes
    QByteArray reply;  // empty: no reply
    std::function<void(Simulator &)> after;
};

std::ostream &operator<<(std::ostream &os, const ForwardCase &c) {
    return os << c.what;
}

uint32_t Get(Simulator &sim, const char *element) {
    uint32_t v = 0xDEADBEEF;
    EXPECT_TRUE(sim.Read(1, element, v)) << element;
    return v;
}

class Forward : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(Forward, AnswersAsTheStationBehindTheLink) {
    const ForwardCase &c = GetParam();
    Simulator sim{Config{}};
    if (c.before) c.before(sim);
    EXPECT_EQ(sim.HandleForward(Bytes(c.frame)).bytes, c.reply);
    if (c.after) c.after(sim);
}

const ForwardCase kCases[] = {
    {"read R100 x4",
     [](Simulator &s) {
         s.Write(1, "R100", 1);
         s.Write(1, "R101", 2);
         s.Write(1, "R102", 3);
         s.Write(1, "R103", 0xBEEF);
     },
     "16 00 00 03 01 00 06 00 00 00 64 00 04 00 00 00 00 00 00 00 00 88", Fatek("01460000100020003BEEF55"),
     nullptr},
    {"write D10 = 0x1234", nullptr, "18 07 01 03 01 00 07 00 00 00 0A 00 01 00 00 00 00 00 00 00 00 34 12 7C",
     Fatek("01470FE"), [](Simulator &s) { EXPECT_EQ(Get(s, "D10"), 0x1234u); }},
    {"T0 x1: 16 contacts", [](Simulator &s) { s.Write(1, "T1", 1); },
     "16 00 00 03 01 00 04 00 00 00 00 00 01 00 00 00 00 00 00 00 00 1F", Fatek("014400100000000000000FC"),
     nullptr},
    {"WM16 x1: a word of 16 points", [](Simulator &s) { s.Write(1, "M17", 1); },
     "16 00 00 03 01 00 02 00 00 00 10 00 01 00 00 00 00 00 00 00 00 2D", Fatek("014600002BF"), nullptr},
    {"DRC200 x3: a counter and a half that reads 0", [](Simulator &s) { s.Write(1, "DRC200", 0x1E240); },
     "16 00 00 03 01 00 0B 00 00 00 00 00 03 00 00 00 00 00 00 00 00 28", Fatek("014600001E240000059"),
     nullptr},
    {"D4096: outside the unit", nullptr, "16 00 00 03 01 00 07 00 00 10 00 00 01 00 00 00 00 00 00 00 00 32",
     Fatek("0146A0E"), nullptr},
    {"write M5 on", nullptr, "17 00 01 03 01 00 02 00 00 00 05 00 01 00 00 00 00 00 00 00 00 01 25",
     Fatek("01470FE"), [](Simulator &s) { EXPECT_EQ(Get(s, "M5"), 1u); }},
    {"write D4095 x2 runs past D4095: refused, nothing written", nullptr,
     "1A 00 01 03 01 00 07 00 00 0F FF 00 02 00 00 00 00 00 00 00 00 01 00 02 00 39", Fatek("0147A0F"),
     [](Simulator &s) { EXPECT_EQ(Get(s, "D4095"), 0u); }},
    {"kind 2: not a request the link knows", nullptr,
     "16 00 02 03 01 00 07 00 00 00 00 00 01 00 00 00 00 00 00 00 00 24", Fatek("0146401"), nullptr},
    {"another station: no reply", nullptr,
     "16 00 00 03 07 00 07 00 00 00 00 00 01 00 00 00 00 00 00 00 00 28", QByteArray(), nullptr},
    {"checksum off: no reply", nullptr, "16 00 00 03 01 00 06 00 00 00 64 00 04 00 00 00 00 00 00 00 00 89",
     QByteArray(), nullptr},
    {"length byte off: no reply", nullptr,
     "17 00 00 03 01 00 06 00 00 00 64 00 04 00 00 00 00 00 00 00 00 89", QByteArray(), nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, Forward, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ForwardCase> &p) {
                             return "case" + std::to_string(p.index);
                         });

} // namespace
