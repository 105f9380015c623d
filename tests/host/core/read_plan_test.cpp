// The host's read plan: which blocks tags on several stations become, and
// how a cyclic request of the driver maps back to the tags it covers.
#include "host/core/read_plan.h"

#include <QStringList>
#include <gtest/gtest.h>

using namespace fbhost;

namespace {

std::vector<PlanInput> Inputs(const QStringList &texts) {
    std::vector<PlanInput> in;
    for (const QString &text : texts) {
        Tag t;
        QString error;
        EXPECT_TRUE(ParseTag(text, &t, &error)) << error.toStdString();
        in.push_back(PlanInput{t, t.station ? t.station : 1, static_cast<int>(in.size())});
    }
    return in;
}

QStringList Blocks(const ReadPlan &plan) {
    QStringList out;
    for (const ReadBlock &b : plan.Blocks())
        out << QString("%1%2:%3@%4").arg(AreaName(b.area)).arg(b.first).arg(b.count).arg(b.station);
    return out;
}

struct PlanCase {
    const char *what;
    QStringList tags;
    QStringList blocks; // written by hand from the rule in read_plan.h
    int maxUnits = 32;
    bool perVarStation = true;
    bool merge = true;
};

class Planned : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Planned, Blocks) {
    const PlanCase &c = GetParam();
    PlanRules rules;
    rules.maxUnitsPerFrame = c.maxUnits;
    rules.perVarStation = c.perVarStation;
    rules.merge = c.merge;
    const ReadPlan plan(Inputs(c.tags), rules);
    EXPECT_EQ(Blocks(plan), c.blocks) << c.what;
    // Every tag is in a block that holds its first element.
    for (size_t i = 0; i < static_cast<size_t>(c.tags.size()); ++i) {
        bool found = false;
        for (const ReadBlock &b : plan.Blocks())
            for (int t : b.tags)
                found = found || t == static_cast<int>(i);
        EXPECT_TRUE(found) << c.what << ": " << c.tags[static_cast<int>(i)].toStdString();
    }
}

// A one-register read costs 29 characters (16 out, 13 back), each register
// more 4: a gap of up to 6 registers is cheaper read than a second frame.
INSTANTIATE_TEST_SUITE_P(
    Table, Planned,
    ::testing::Values(
        PlanCase{"neighbours", {"D2@1", "D0@1", "D1@1"}, {"D0:3@1"}},
        PlanCase{"stations never share a block", {"D0@1", "D0@2", "D1@2"}, {"D0:1@1", "D0:2@2"}},
        PlanCase{"areas never share a block", {"R0@1", "D0@1"}, {"R0:1@1", "D0:1@1"}},
        PlanCase{"a gap of 6 is bridged", {"D0@1", "D7@1"}, {"D0:8@1"}},
        PlanCase{"a gap of 7 is not", {"D0@1", "D8@1"}, {"D0:1@1", "D8:1@1"}},
        PlanCase{
            "gaps between longer tags alike", {"D0:10@1", "D16:10@1", "D33:10@1"}, {"D0:26@1", "D33:10@1"}},
        PlanCase{"a tag that would not fit whole starts its own block",
                 {"D0:30@1", "D31:4@1"},
                 {"D0:30@1", "D31:4@1"}},
        PlanCase{"a touching tag fills the block", {"D0:30@1", "D30:4@1"}, {"D0:32@1", "D32:2@1"}},
        PlanCase{"a long tag is cut at the frame size", {"D0:70@1"}, {"D0:32@1", "D32:32@1", "D64:6@1"}},
        PlanCase{"overlaps", {"D10:4@1", "D12:4@1", "D11@1"}, {"D10:6@1"}},
        PlanCase{"a tag inside another", {"D10:10@1", "D12:2@1"}, {"D10:10@1"}},
        PlanCase{"the frame size", {"D0@1", "D3@1", "D6@1"}, {"D0:4@1", "D6:1@1"}, 4},
        // Points in 8-point groups: M0:57 is 8 groups (56 characters), less
        // than M0:8 and M56 apart (32 + 28); M0:121 (88) more than M0:57 and
        // M120 apart (56 + 28).
        PlanCase{"points", {"M0@1", "M7@1", "M56@1", "M120@1"}, {"M0:57@1", "M120:1@1"}},
        PlanCase{"points cut at the frame size", {"M0:300@1"}, {"M0:255@1", "M255:45@1"}},
        PlanCase{"counters: a gap of 3 bridged",
                 {"DRC200@1", "DRC204@1", "DRC210@1"},
                 {"DRC200:5@1", "DRC210:1@1"}},
        PlanCase{"counters: half the frame size", {"DRC200:20@1"}, {"DRC200:16@1", "DRC216:4@1"}},
        PlanCase{"one station: 16-point words", {"M0", "M20"}, {"M0:21@1"}, 32, false},
        PlanCase{"unmerged: one block per tag",
                 {"D1@1", "D0@1", "D0:70@1"},
                 {"D0:70@1", "D0:1@1", "D1:1@1"},
                 32,
                 true,
                 false}));

VarInfo Request(int station, int area, int start, int count) {
    VarInfo v;
    v.station = station;
    v.areaType = area;
    v.startIndex = start;
    v.count = count;
    return v;
}

TEST(ReadPlan, ARequestReachesEveryTagItCoversAndNoOther) {
    const std::vector<PlanInput> in = Inputs({"D0@1", "D1:2@1", "D5@1", "D0@2", "D40@1", "M3@1", "DRC201@1"});
    const ReadPlan plan(in, PlanRules());
    ASSERT_EQ(Blocks(plan), QStringList({"M3:1@1", "D0:6@1", "D40:1@1", "DRC201:1@1", "D0:1@2"}));
    struct Hit {
        int index, from, to;
        bool operator==(const Hit &o) const { return index == o.index && from == o.from && to == o.to; }
    };
    const auto hits = [&](const VarInfo &r) {
        std::vector<Hit> h;
        plan.ForEachCovered(r, [&](int i, int from, int to) { h.push_back(Hit{i, from, to}); });
        return h;
    };
    // The block of station 1 as the driver plans it: D0 count 6.
    EXPECT_EQ(hits(Request(1, AreaD, 0, 6)), (std::vector<Hit>{{0, 0, 1}, {1, 0, 2}, {2, 0, 1}}));
    // A part of it (a block the driver cut): D2 alone is the second of D1:2.
    EXPECT_EQ(hits(Request(1, AreaD, 2, 1)), (std::vector<Hit>{{1, 1, 2}}));
    EXPECT_EQ(hits(Request(2, AreaD, 0, 1)), (std::vector<Hit>{{3, 0, 1}}));
    EXPECT_TRUE(hits(Request(3, AreaD, 0, 6)).empty());
    EXPECT_TRUE(hits(Request(1, AreaD, 6, 30)).empty());
    EXPECT_EQ(hits(Request(1, AreaD, 40, 1)), (std::vector<Hit>{{4, 0, 1}}));
    // Points: one 8-point group from M0; counters: DRC201 is index 1, two halves.
    EXPECT_EQ(hits(Request(1, AreaM, 0, 1)), (std::vector<Hit>{{5, 0, 1}}));
    EXPECT_EQ(hits(Request(1, AreaDRC, 1, 2)), (std::vector<Hit>{{6, 0, 1}}));
    EXPECT_TRUE(hits(Request(1, AreaDRC, 0, 2)).empty());
}

TEST(ReadPlan, ItemsNameEachBlockForTheDriver) {
    const ReadPlan plan(Inputs({"D100@3", "D101:2@3", "DRC200:2@3", "X4@3"}), PlanRules());
    const QList<ReadVarItem> items = plan.Items();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0].areaType, AreaX);
    EXPECT_EQ(items[0].count, 1);
    EXPECT_EQ(items[1].areaType, AreaD);
    EXPECT_EQ(items[1].station, 3);
    EXPECT_EQ(items[1].addressText, QString("100"));
    EXPECT_EQ(items[1].count, 3);
    EXPECT_EQ(items[1].nameText, QString("D100:3@3"));
    // Counters in 16-bit words, two each; numbered as written.
    EXPECT_EQ(items[2].addressText, QString("200"));
    EXPECT_EQ(items[2].count, 4);
}

// 10,000 one-register tags over 32 stations cost as many blocks as the same
// registers written as one tag per station, cut at the frame size.
TEST(ReadPlan, TenThousandTagsOnThirtyTwoStations) {
    std::vector<PlanInput> in;
    for (int i = 0; i < 10000; ++i) {
        Tag t;
        t.area = AreaD;
        t.first = i / 32;
        t.station = i % 32 + 1;
        in.push_back(PlanInput{t, t.station, i});
    }
    const ReadPlan plan(in, PlanRules());
    // 313 registers on 16 stations, 312 on the others: 10 frames each.
    EXPECT_EQ(plan.Blocks().size(), 320u);
    // Scattered: every third register, still within one frame per 32.
    in.clear();
    for (int i = 0; i < 3000; ++i) {
        Tag t;
        t.area = AreaD;
        t.first = 3 * (i / 32);
        t.station = i % 32 + 1;
        in.push_back(PlanInput{t, t.station, i});
    }
    const ReadPlan scattered(in, PlanRules());
    EXPECT_LE(scattered.Blocks().size(), 32u * 9u); // 94 tags over D0..D279: 9 frames a station
}

} // namespace
