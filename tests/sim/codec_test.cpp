// Frame envelope, element names, the stream splitter and direct memory access.
#include "../support/frames.h"
#include "fbsim.h"
#include "memory.h"

#include <gtest/gtest.h>
#include <utility>
#include <vector>

using namespace fbsim;
using testframes::Fatek;

namespace {

TEST(Codec, ChecksumOfTheDocumentedGistStatusRequest) {
    // STX "0140": 0x02 + 0x30 + 0x31 + 0x34 + 0x30 = 0xC7.
    EXPECT_EQ(Checksum(QByteArray("\x02"
                                  "0140")),
              QByteArray("C7"));
    EXPECT_EQ(MakeFrame(1, "40", ""), Fatek("0140C7"));
}

TEST(Codec, FrameDigitsAreUpperCaseHex) {
    // Station 0xAB: hex digits of the station and the checksum in upper case.
    EXPECT_EQ(MakeFrame(0xAB, "46", "01D00000"), Fatek("AB4601D0000084"));
    EXPECT_EQ(Checksum(QByteArray(300, '\xFF')), QByteArray("D4"));
}

struct NameCase {
    const char *text;
    Area area;
    Form form;
    int number;
    const char *wire;
};

class ElementNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ElementNames, ParseAndWrite) {
    const NameCase &c = GetParam();
    Element e;
    ASSERT_TRUE(ParseElementName(QString::fromLatin1(c.text), e)) << c.text;
    EXPECT_EQ(e.area, c.area) << c.text;
    EXPECT_EQ(e.form, c.form) << c.text;
    EXPECT_EQ(e.number, c.number) << c.text;
    EXPECT_EQ(WireName(e), QByteArray(c.wire));
    Element w;
    EXPECT_EQ(ParseWireElement(QByteArray(c.wire) + "0123", 0, w), int(qstrlen(c.wire)));
    EXPECT_EQ(w.area, c.area);
    EXPECT_EQ(w.form, c.form);
    EXPECT_EQ(w.number, c.number);
}

INSTANTIATE_TEST_SUITE_P(Table, ElementNames,
                         ::testing::Values(NameCase{"X0", Area::X, Form::Point, 0, "X0000"},
                                           NameCase{"y17", Area::Y, Form::Point, 17, "Y0017"},
                                           NameCase{"M2001", Area::M, Form::Point, 2001, "M2001"},
                                           NameCase{"T32", Area::T, Form::Point, 32, "T0032"},
                                           NameCase{"WS16", Area::S, Form::View16, 16, "WS0016"},
                                           NameCase{"DWC32", Area::C, Form::View32, 32, "DWC0032"},
                                           NameCase{"R5000", Area::R, Form::Reg16, 5000, "R05000"},
                                           NameCase{"D00100", Area::D, Form::Reg16, 100, "D00100"},
                                           NameCase{"F10", Area::F, Form::Reg16, 10, "F00010"},
                                           NameCase{"RT3", Area::RT, Form::Reg16, 3, "RT0003"},
                                           NameCase{"RC2", Area::RC, Form::Reg16, 2, "RC0002"},
                                           NameCase{"DD10", Area::D, Form::Reg32, 10, "DD00010"},
                                           NameCase{"DR4", Area::R, Form::Reg32, 4, "DR00004"},
                                           NameCase{"DF0", Area::F, Form::Reg32, 0, "DF00000"},
                                           NameCase{"DRT8", Area::RT, Form::Reg32, 8, "DRT0008"},
                                           NameCase{"DRC205", Area::RC, Form::Reg32, 205, "DRC0205"}));

TEST(Codec, MalformedNames) {
    Element e;
    for (const char *bad : {"", "Q1", "D", "D-1", "D1x", "WD4", "DRX200", "M1234567"})
        EXPECT_FALSE(ParseElementName(QString::fromLatin1(bad), e)) << bad;
    // On the wire the digit count is fixed: "D0010" is one digit short.
    EXPECT_EQ(ParseWireElement("D0010", 0, e), -1);
    EXPECT_EQ(ParseWireElement("d00100", 0, e), -1);
}

TEST(Splitter, NoiseSplitAndPackedFrames) {
    FrameSplitter s;
    EXPECT_TRUE(s.Push("noise\x03").empty());
    EXPECT_TRUE(s.Push("\x02"
                       "01")
                    .empty());
    EXPECT_TRUE(s.Push("40C").empty());
    auto frames = s.Push(QByteArray("7\x03"
                                    "zz\x02"
                                    "0140C7\x03\x02"
                                    "0240C8\x03\x02"
                                    "01",
                                    23));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], Fatek("0140C7"));
    EXPECT_EQ(frames[1], Fatek("0140C7"));
    EXPECT_EQ(frames[2], Fatek("0240C8"));
    // A new STX abandons the unfinished frame.
    frames = s.Push("4\x02"
                    "0140C7\x03");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], Fatek("0140C7"));
}

TEST(Splitter, SplitHandsWholeFramesInPlace) {
    // Frames lying whole in the bytes pushed are handed as pointers into
    // them; one that came in pieces is handed whole all the same.
    FrameSplitter s;
    std::vector<std::pair<const char *, QByteArray>> seen;
    auto each = [&](const char *frame, int n) { seen.emplace_back(frame, QByteArray(frame, n)); };
    const QByteArray first("zz\x02"
                           "0140C7\x03\x02"
                           "02");
    s.Split(first.constData(), first.size(), each);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, first.constData() + 2);
    EXPECT_EQ(seen[0].second, Fatek("0140C7"));
    const QByteArray second("40C8\x03\x02"
                            "0140C7\x03");
    s.Split(second.constData(), second.size(), each);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].second, Fatek("0240C8"));
    EXPECT_EQ(seen[2].first, second.constData() + 5);
    EXPECT_EQ(seen[2].second, Fatek("0140C7"));
}

TEST(Feed, StreamRepliesInOrder) {
    Simulator sim{Config{}};
    // Noise, a request split over three pushes, then two packed requests, the
    // second with a bad checksum.
    EXPECT_TRUE(sim.Feed(QByteArray("\xFF\x00junk", 6)).empty());
    EXPECT_TRUE(sim.Feed("\x02"
                         "01423M00")
                    .empty());
    auto r = sim.Feed("050E\x03\x02"
                      "0144");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].bytes, Fatek("01420F9"));
    r = sim.Feed("01M00053E\x03\x02"
                 "0140C8\x03\x02"
                 "0140C7\x03");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].bytes, Fatek("0144012C"));
    EXPECT_EQ(r[1].bytes, Fatek("0140000000017"));
}

TEST(DirectAccess, ReadAndWriteByName) {
    Simulator sim{Config{}};
    uint32_t v = 0;
    EXPECT_TRUE(sim.Write(1, "DRC200", 0xFFFFFFFF));
    EXPECT_TRUE(sim.Read(1, "drc200", v));
    EXPECT_EQ(v, 0xFFFFFFFFu);
    // The 32-bit view over D10/D11 and the word view over Y0..Y15.
    EXPECT_TRUE(sim.Write(1, "DD10", 0x12345678));
    EXPECT_TRUE(sim.Read(1, "D10", v));
    EXPECT_EQ(v, 0x5678u);
    EXPECT_TRUE(sim.Read(1, "D11", v));
    EXPECT_EQ(v, 0x1234u);
    EXPECT_TRUE(sim.Write(1, "WY0", 0x8001));
    EXPECT_TRUE(sim.Read(1, "Y15", v));
    EXPECT_EQ(v, 1u);
    EXPECT_TRUE(sim.Read(1, "Y1", v));
    EXPECT_EQ(v, 0u);

    // Values wider than the element, elements outside the profile, other stations.
    EXPECT_FALSE(sim.Write(1, "D100", 0x10000));
    EXPECT_FALSE(sim.Write(1, "M0", 2));
    EXPECT_FALSE(sim.Read(1, "D4096", v));
    EXPECT_FALSE(sim.Read(1, "RC200", v));
    EXPECT_FALSE(sim.Read(1, "R4200", v));
    EXPECT_FALSE(sim.Read(1, "DRC199", v)); // RC199 and the low word of a 32-bit counter
    EXPECT_FALSE(sim.Read(2, "D0", v));
    EXPECT_FALSE(sim.Write(1, "Q0", 0));
}

TEST(Profiles, WideOpensEveryAddress) {
    Config c;
    c.profile = "wide";
    Simulator sim{c};
    uint32_t v = 0;
    for (const char *name : {"X9999", "M9999", "R99999", "D99999", "F99999", "RT9999", "DRC9999", "DWX9968"})
        EXPECT_TRUE(sim.Read(1, name, v)) << name;
    EXPECT_FALSE(sim.Read(1, "DWX9969", v));
    // RC above 199 is the low word of the 32-bit counter.
    ASSERT_TRUE(sim.Write(1, "DRC300", 0x00120034));
    EXPECT_TRUE(sim.Read(1, "RC300", v));
    EXPECT_EQ(v, 0x0034u);
    ASSERT_TRUE(sim.Write(1, "D99999", 5));
    EXPECT_EQ(sim.Handle(Fatek("014601D999998F")).bytes, Fatek("014600005C2"));
}

} // namespace
