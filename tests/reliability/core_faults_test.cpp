// Faults the fuzz targets found in the driver, each pinned by a test that
// shows its effect through the exports: a read that can never be answered,
// a block outside the image, a one-shot request called back twice.
#include "support/driver_fixture.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using testplc::CallbackCall;
using testplc::DriverTest;
using testplc::SimPlc;

class CoreFaults : public DriverTest {
protected:
    // Sets the contacts T0..T(n-1) of station 1 to a pattern of their own.
    void ContactPattern(int n) {
        for (int i = 0; i < n; ++i)
            plc.At(1).T[static_cast<size_t>(i)] = (i % 3 == 0 || i % 7 == 2) ? 1 : 0;
    }
    QByteArray ExpectedContacts(int n) const {
        QByteArray out;
        for (int i = 0; i < n; ++i)
            out.append((i % 3 == 0 || i % 7 == 2) ? '\1' : '\0');
        return out;
    }
    VarInfo OnceRead(int area, const char *address, int count, int ownerId, int ownerItem, int station = 1) {
        VarInfo v = ReadEntry(area, 0, count, station);
        v.addressText = QString::fromLatin1(address);
        v.ownerId = ownerId;
        v.ownerItem = ownerItem;
        return v;
    }
};

// A contact read carries at most 256 contacts (16 units): its count field
// is one hex digit of units and a zero. A one-shot read of T0..T299 in one
// block of 19 units asked the PLC for 48 contacts while expecting 304, so
// it could only fail. It is now cut into blocks of at most 16 units.
TEST_F(CoreFaults, OneShotContactReadOfMoreThan256PointsCompletes) {
    ContactPattern(300);
    info.maxUnitsPerFrame = 64;
    VarInfo v = OnceRead(AreaT, "0", 300, 4, 2); // cut at T255, the unit's last timer
    ASSERT_GT(AddListOnceReadVar(&v, 0), 0);
    for (const auto &x : Run(6)) {
        if (!x.sent) continue;
        EXPECT_EQ(x.resultCode, ResultDone) << x.frame.constData();
        EXPECT_LE(x.replyLength, 9 + 256) << "one contact read of more than 256 contacts";
    }
    ASSERT_EQ(callbacks.size(), 1u);
    EXPECT_EQ(callbacks[0], (CallbackCall{kCallbackArg, 4, 2, CallbackDone}));
    EXPECT_EQ(Image(AreaT, "0", 256), ExpectedContacts(256));
}

// The same limit with per-variable stations, where the planner counts
// contacts in 8-point groups: T0 x200 made one block of 26 groups.
TEST_F(CoreFaults, PerStationContactVariableOfMoreThan256PointsIsRead) {
    info.perVarStation = 1;
    ContactPattern(200);
    QList<ReadVarItem> items;
    ReadVarItem t;
    t.areaType = AreaT;
    t.station = 1;
    t.addressText = QStringLiteral("0");
    t.count = 200;
    items.append(t);
    const int blocks = ReCreatReadVarList(&items);
    ASSERT_GE(blocks, 2);
    for (const auto &x : Run(blocks)) {
        ASSERT_TRUE(x.sent);
        EXPECT_EQ(x.resultCode, ResultDone) << x.frame.constData();
    }
    EXPECT_EQ(Image(AreaT, "0", 200, 1), ExpectedContacts(200));
}

// With per-variable stations a bit variable is planned in 8-point groups,
// one more than needed when it ends on a group boundary. At the end of the
// area that extra group lay beyond the last point: X248 x8 with one group
// per block gave a second block at X256, outside the unit, which it
// refuses on every cycle. The one block left reads 16 points, so it starts
// at X240 to end on X255.
TEST_F(CoreFaults, PerStationBlocksStayInsideTheArea) {
    info.perVarStation = 1;
    info.maxUnitsPerFrame = 1;
    plc.fbsRanges = true;
    QList<ReadVarItem> items;
    ReadVarItem x;
    x.areaType = AreaX;
    x.station = 1;
    x.addressText = QStringLiteral("248");
    x.count = 8;
    items.append(x);
    EXPECT_EQ(ReCreatReadVarList(&items), 1);
    const testplc::Exchange read = Once();
    EXPECT_EQ(read.frame, testplc::SimPlc::Frame(1, "46", "01WX0240"));
    EXPECT_EQ(read.resultCode, ResultDone);

    VarInfo once = OnceRead(AreaX, "248", 8, 1, 1);
    EXPECT_EQ(AddListOnceReadVar(&once, 0), 1);
    EXPECT_EQ(once.startIndex, 240) << "the last block lies outside the area";
}

// An abandonment with per-variable stations purges the failed station's
// pending requests and calls back each one-shot request that lost a block
// (status 2). A request with blocks on another station kept those, so it
// was called back a second time (status 1) when they completed.
TEST_F(CoreFaults, OneShotRequestPurgedOnOneStationIsCalledBackOnce) {
    info.perVarStation = 1;
    VarInfo a = OnceRead(AreaD, "100", 1, 3, 1, 2);
    VarInfo b = OnceRead(AreaD, "200", 1, 3, 1, 5);
    ASSERT_EQ(AddListOnceReadVar(&a, 0), 1);
    ASSERT_EQ(AddListOnceReadVar(&b, 0), 2);
    // A write to station 2 that is never answered: abandoned at once
    // (retryLimit 0), and station 2's pending requests go with it.
    ASSERT_GT(Write(AreaD, "10", testplc::Words({1}), 1, 0, 0, 2), 0);
    plc.Inject(SimPlc::Fault::Drop);
    Run(8);
    ASSERT_EQ(callbacks.size(), 1u);
    EXPECT_EQ(callbacks[0], (CallbackCall{kCallbackArg, 3, 1, CallbackAbandoned}));
}

// A counter entry carries its index from DRC200; the frame names the
// counter by its own number, index + 200. For an index no counter has
// (only a host's own entry can carry one) that sum overflowed: undefined
// behaviour, which the UBSan build stops at. The frames are still built,
// with their usual lengths.
TEST_F(CoreFaults, CounterEntryAtTheLargestIndexBuildsItsFrames) {
    VarInfo read = ReadEntry(AreaDRC, INT_MAX, 2);
    ASSERT_EQ(AddListReadVar(&read), 1);
    SendFrame *f = ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frameLength, 17);
    EXPECT_EQ(f->replyLength, 17);
    EXPECT_EQ(DataCom(nullptr, 0)->resultCode, ResultNoReply); // abandoned at once
    QList<ReadVarItem> none;
    ReCreatReadVarList(&none);

    VarInfo write = WriteEntry(AreaDRC, INT_MAX, 2, QByteArray(4, '\1'));
    ASSERT_EQ(AddListWriteVar(&write, 1), 1);
    f = ComCommunication();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->frameLength, 25);
    EXPECT_EQ(f->replyLength, 9);
    EXPECT_EQ(DataCom(nullptr, 0)->resultCode, ResultNoReply);
}

} // namespace
