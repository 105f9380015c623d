// The order in which ComCommunication serves the lists: writes first (at
// most five in a row), then one-shot reads (at most five), then one cyclic
// read; entries that get no frame leave their list without holding it up.
#include "support/driver_fixture.h"

#include <string>

namespace {

using testplc::DriverTest;
using testplc::Exchange;
using testplc::Words;
using Labels = std::vector<std::string>;

// "47 D00200" for a write of D200, "46 D00100" for a read of D100, "-" when
// nothing was sent.
std::string Label(const Exchange &x) {
    if (!x.sent) return "-";
    return (x.Command() + " " + x.frame.mid(7, 6)).toStdString();
}

class CycleOrder : public DriverTest {
protected:
    Labels RunLabels(int turns) {
        Labels out;
        for (const Exchange &x : Run(turns)) {
            out.push_back(Label(x));
            if (x.sent) {
                EXPECT_EQ(x.resultCode, ResultDone) << out.back();
            }
        }
        return out;
    }
    void QueueWrites(int first, int n) {
        for (int i = 0; i < n; ++i) {
            const std::string a = std::to_string(first + i);
            ASSERT_GE(Write(AreaD, a.c_str(), Words({static_cast<uint16_t>(i)}), 1), 1);
        }
    }
    // One-shot reads of one register each, one request per register.
    void QueueOnceReads(int first, int n) {
        for (int i = 0; i < n; ++i) {
            VarInfo e = ReadEntry(AreaD, first + i, 1);
            e.ownerId = 1;
            e.ownerItem = first + i;
            ASSERT_GE(AddListOnceReadVar(&e, 1), 1);
        }
    }
};

TEST_F(CycleOrder, SevenWritesAndACyclicList) {
    ASSERT_EQ(Plan({{AreaD, "100", 2}}), 1);
    QueueWrites(200, 7);
    EXPECT_EQ(RunLabels(11),
              (Labels{"47 D00200", "47 D00201", "47 D00202", "47 D00203", "47 D00204", "46 D00100",
                      "47 D00205", "47 D00206", "46 D00100", "46 D00100", "46 D00100"}));
}

TEST_F(CycleOrder, BurstsOfWritesThenOfOneShotReadsThenOneCyclicRead) {
    ASSERT_EQ(Plan({{AreaD, "100", 2}}), 1);
    QueueWrites(200, 7);
    QueueOnceReads(500, 7);
    EXPECT_EQ(RunLabels(17),
              (Labels{"47 D00200", "47 D00201", "47 D00202", "47 D00203", "47 D00204", "46 D00500",
                      "46 D00501", "46 D00502", "46 D00503", "46 D00504", "46 D00100", "47 D00205",
                      "47 D00206", "46 D00505", "46 D00506", "46 D00100", "46 D00100"}));
}

TEST_F(CycleOrder, OneShotReadsDoNotEndAWriteBurst) {
    QueueWrites(200, 2);
    QueueOnceReads(500, 1);
    EXPECT_EQ(RunLabels(3), (Labels{"47 D00200", "47 D00201", "46 D00500"}));
    // Three more writes fill the burst of five; the sixth waits for a call
    // that serves nothing.
    QueueWrites(300, 4);
    EXPECT_EQ(RunLabels(5), (Labels{"47 D00300", "47 D00301", "47 D00302", "-", "47 D00303"}));
}

TEST_F(CycleOrder, BothBurstsUsedUpAndNoCyclicListGiveOneNullReturn) {
    QueueWrites(200, 6);
    QueueOnceReads(500, 6);
    EXPECT_EQ(RunLabels(10), (Labels{"47 D00200", "47 D00201", "47 D00202", "47 D00203", "47 D00204",
                                     "46 D00500", "46 D00501", "46 D00502", "46 D00503", "46 D00504"}));
    info.cycleDone = 0;
    EXPECT_EQ(ComCommunication(), nullptr);
    EXPECT_EQ(info.cycleDone, 1);
    EXPECT_EQ(RunLabels(3), (Labels{"47 D00205", "46 D00505", "-"}));
}

TEST_F(CycleOrder, NothingToServeReturnsNullAndMarksTheCycleDone) {
    info.cycleDone = 0;
    EXPECT_EQ(ComCommunication(), nullptr);
    EXPECT_EQ(info.cycleDone, 1);
}

TEST_F(CycleOrder, RepeatedCallsForTheFrameInFlightCountOnce) {
    ASSERT_EQ(Plan({{AreaD, "100", 2}}), 1);
    QueueWrites(200, 6);
    for (int turn = 0; turn < 5; ++turn) {
        SendFrame *f = ComCommunication();
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(ComCommunication(), f);
        QByteArray reply = plc.Answer(f->frameBytes);
        ASSERT_EQ(DataCom(&reply, reply.size())->resultCode, ResultDone);
    }
    EXPECT_EQ(RunLabels(2), (Labels{"46 D00100", "47 D00205"}));
}

// Entries for which no frame can be built leave their list at once, and the
// scheduler goes on to the next candidate in the same call.
struct NoFrameWrite {
    const char *name;
    int areaType;
    int count;
};

class CycleNoFrameWrites : public CycleOrder, public ::testing::WithParamInterface<NoFrameWrite> {};

TEST_P(CycleNoFrameWrites, LeavesTheWriteListAndTheNextWriteGoesOut) {
    VarInfo bad = WriteEntry(GetParam().areaType, 40, GetParam().count, QByteArray(1, 1));
    VarInfo good = WriteEntry(AreaD, 400, 1, Words({0x0F0F}));
    ASSERT_EQ(AddListWriteVar(&bad, 1), 1);
    ASSERT_EQ(AddListWriteVar(&good, 1), 2);
    EXPECT_EQ(RunLabels(2), (Labels{"47 D00400", "-"}));
    EXPECT_EQ(plc.At(1).D[400], 0x0F0F);
}

TEST_P(CycleNoFrameWrites, DoesNotHoldUpTheCyclicList) {
    ASSERT_EQ(Plan({{AreaD, "100", 2}}), 1);
    VarInfo bad = WriteEntry(GetParam().areaType, 40, GetParam().count, QByteArray(1, 1));
    ASSERT_EQ(AddListWriteVar(&bad, 1), 1);
    EXPECT_EQ(RunLabels(2), (Labels{"46 D00100", "46 D00100"}));
}

INSTANTIATE_TEST_SUITE_P(Table, CycleNoFrameWrites,
                         ::testing::Values(NoFrameWrite{"X", 0, 1}, NoFrameWrite{"T", 4, 1},
                                           NoFrameWrite{"C", 5, 1}, NoFrameWrite{"area12", 12, 1},
                                           NoFrameWrite{"areaMinus1", -1, 1},
                                           NoFrameWrite{"countAbove16Bits", 7, 0x10000}),
                         [](const ::testing::TestParamInfo<NoFrameWrite> &p) {
                             return std::string(p.param.name);
                         });

TEST_F(CycleOrder, WriteOfInputPointsStillReachesTheImage) {
    info.comMode = ComModeImageOnly;
    ASSERT_EQ(Write(AreaX, "40", QByteArray(1, 0), 1), 1);
    info.comMode = ComModeToPlc;
    ASSERT_EQ(Image(AreaX, "40", 1), QByteArray(1, 0));
    VarInfo x = WriteEntry(AreaX, 40, 1, QByteArray(1, 1));
    ASSERT_EQ(AddListWriteVar(&x, 1), 1);
    EXPECT_EQ(ComCommunication(), nullptr);
    EXPECT_EQ(Image(AreaX, "40", 1), QByteArray(1, 1));
    EXPECT_EQ(plc.Requests().size(), 0);
}

TEST_F(CycleOrder, CyclicEntryWithoutAFrameLeavesTheCyclicList) {
    VarInfo bad = ReadEntry(12, 0, 1);
    VarInfo good = ReadEntry(AreaD, 500, 1);
    ASSERT_EQ(AddListReadVar(&bad), 1);
    ASSERT_EQ(AddListReadVar(&good), 2);
    EXPECT_EQ(RunLabels(3), (Labels{"46 D00500", "46 D00500", "46 D00500"}));
}

TEST_F(CycleOrder, CyclicEntryWithoutAFrameBehindTheHeadIsDroppedWhenItsTurnComes) {
    VarInfo good = ReadEntry(AreaD, 500, 1);
    VarInfo huge = ReadEntry(AreaD, 600, 0x10000);
    VarInfo other = ReadEntry(AreaD, 700, 1);
    ASSERT_EQ(AddListReadVar(&good), 1);
    ASSERT_EQ(AddListReadVar(&huge), 2);
    ASSERT_EQ(AddListReadVar(&other), 3);
    EXPECT_EQ(RunLabels(4), (Labels{"46 D00500", "46 D00700", "46 D00500", "46 D00700"}));
}

TEST_F(CycleOrder, CyclicListOfEntriesWithoutFramesEmpties) {
    VarInfo bad = ReadEntry(12, 0, 1);
    VarInfo worse = ReadEntry(-3, 0, 1);
    ASSERT_EQ(AddListReadVar(&bad), 1);
    ASSERT_EQ(AddListReadVar(&worse), 2);
    info.cycleDone = 0;
    EXPECT_EQ(ComCommunication(), nullptr);
    EXPECT_EQ(info.cycleDone, 1);
    // Both are gone: a new entry is served at once.
    VarInfo good = ReadEntry(AreaD, 500, 1);
    ASSERT_EQ(AddListReadVar(&good), 1);
    EXPECT_EQ(RunLabels(1), (Labels{"46 D00500"}));
}

} // namespace
